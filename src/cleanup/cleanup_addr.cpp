// cleanup_addr.cpp - envelope addresses: rewritten in the "local" context
// and written as the sender record or as recipient groups, with duplicate
// recipients suppressed.
#include "been_here.h"
#include "cleanup.h"
#include "msg.h"
#include "mymalloc.h"
#include "record.h"
#include "rewrite_clnt.h"
#include "stringops.h"
#include "vstring.h"

#include <cstring>

namespace {

// Rewrites a non-empty address into buf; an empty one stays empty.
const char *rewrite_local(VSTRING *buf, const char *addr) {
    if (*addr == 0)
        return vstring_str(vstring_strcpy(buf, ""));
    return vstring_str(rewrite_clnt_internal(REWRITE_LOCAL, addr, buf));
}

// The canonical form of the mailer-daemon name, looked up once.
bool is_mailer_daemon(const char *addr) {
    static char *canonical;

    if (strncasecmp(addr, "MAILER-DAEMON@", 14) != 0)
        return false;
    if (canonical == nullptr) {
        VSTRING *buf = vstring_alloc(100);
        canonical =
            mystrdup(vstring_str(rewrite_clnt_internal(REWRITE_LOCAL, "MAILER-DAEMON", buf)));
        vstring_free(buf);
    }
    return strcasecmp(addr, canonical) == 0;
}

void set_text(char *&member, const char *value) {
    if (member)
        myfree(member);
    member = mystrdup(value);
}

} // namespace

void cleanup_addr_sender(CLEANUP_STATE *state, const char *addr) {
    const char *result = rewrite_local(state->temp1, addr);

    if (is_mailer_daemon(result))
        result = "";
    cleanup_out_string(state, REC_TYPE_FROM, result);
    set_text(state->sender, result);
}

void cleanup_addr_recipient(CLEANUP_STATE *state, const char *addr) {
    if (*addr == 0)
        addr = var_empty_addr;
    const char *result = rewrite_local(state->temp1, addr);

    set_text(state->recip, result);
    cleanup_out_recipient(state, state->dsn_orcpt, state->dsn_notify,
                          state->orig_rcpt ? state->orig_rcpt : "", state->recip);
}

void cleanup_addr_bcc_dsn(CLEANUP_STATE *state, const char *addr, const char *dsn_orcpt,
                          int dsn_notify) {
    const char *result = rewrite_local(state->temp1, addr);

    char *copy = mystrdup(result);
    cleanup_out_recipient(state, dsn_orcpt, dsn_notify, copy, copy);
    myfree(copy);
}

void cleanup_out_recipient(CLEANUP_STATE *state, const char *dsn_orcpt, int dsn_notify,
                           const char *orcpt, const char *recip) {
    if (dsn_orcpt == nullptr)
        dsn_orcpt = "";
    if (!var_enable_orcpt)
        orcpt = "";

    // Virtual alias expansion comes with the address mapping; until then
    // every recipient is written as it is.
    bool seen;
    if (var_enable_orcpt) {
        vstring_sprintf(state->temp2, "%s\n%d\n%s\n%s", dsn_orcpt, dsn_notify, orcpt, recip);
        seen = been_here_fixed(state->dups, vstring_str(state->temp2));
    } else {
        seen = been_here_fixed(state->dups, recip);
    }
    if (seen)
        return;
    if (dsn_notify)
        cleanup_out_format(state, REC_TYPE_ATTR, "%s=%d", "notify_flags", dsn_notify);
    if (*dsn_orcpt)
        cleanup_out_format(state, REC_TYPE_ATTR, "%s=%s", "dsn_orig_rcpt", dsn_orcpt);
    cleanup_out_string(state, REC_TYPE_ORCP, orcpt);
    cleanup_out_string(state, REC_TYPE_RCPT, recip);
    state->rcpt_count++;
}
