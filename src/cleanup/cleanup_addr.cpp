// cleanup_addr.cpp - envelope addresses: rewritten in the "local" context,
// mapped when the client asks for it, and written as the sender record or
// as recipient groups (after virtual alias expansion), with duplicate
// recipients suppressed and automatic blind copies added.
#include "argv.h"
#include "been_here.h"
#include "bounce.h"
#include "canon_addr.h"
#include "cleanup.h"
#include "dsn.h"
#include "dsn_mask.h"
#include "ext_prop.h"
#include "mail_addr_find.h"
#include "mail_queue.h"
#include "maps.h"
#include "msg.h"
#include "msg_stats.h"
#include "mymalloc.h"
#include "recipient_list.h"
#include "record.h"
#include "rewrite_clnt.h"
#include "scoped.h"
#include "stringops.h"
#include "trace.h"
#include "vstring.h"

#include <cstring>
#include <string>

namespace {

// Rewrites a non-empty address into buf; an empty one stays empty.
const char *rewrite_local(VSTRING *buf, const char *addr) {
    // The empty address stands for the null sender, so it must not reach the rewriting step.
    if (*addr == 0)
        return vstring_str(vstring_strcpy(buf, ""));
    cleanup_rewrite_internal(REWRITE_LOCAL, buf, addr);
    return vstring_str(buf);
}

// The canonical form of the mailer-daemon name, looked up once.
bool is_mailer_daemon(const char *addr) {
    static char *canonical;

    // This prefix of 14 characters, "@" included, spares ordinary addresses the lookup below. A
    // name without a domain is not recognized, so callers rewrite the address first.
    if (strncasecmp(addr, "MAILER-DAEMON@", 14) != 0)
        return false;
    // The result is kept for the life of the process and is never freed.
    if (canonical == nullptr) {
        VSTRING *buf = vstring_alloc(100);
        canonical = mystrdup(vstring_str(canon_addr_internal(buf, "MAILER-DAEMON")));
        vstring_free(buf);
    }
    return strcasecmp(addr, canonical) == 0;
}

// The old value is freed first, so value must not be the member's own string.
void set_text(char *&member, const char *value) {
    if (member)
        myfree(member);
    member = mystrdup(value);
}

int canonical_propagate() {
    return cleanup_ext_prop_mask & EXT_PROP_CANONICAL;
}

// The canonical maps and masquerading of one address class, in order.
void map_address(CLEANUP_STATE *state, VSTRING *addr, MAPS *own_maps, int own_flags,
                 int class_bit) {
    if (own_maps && (own_flags & class_bit))
        cleanup_map11_internal(state, addr, own_maps, canonical_propagate());
    if (cleanup_comm_canon_maps && (cleanup_comm_canon_flags & class_bit))
        cleanup_map11_internal(state, addr, cleanup_comm_canon_maps, canonical_propagate());
    if (cleanup_masq_domains && (cleanup_masq_flags & class_bit))
        cleanup_masquerade_internal(state, addr, cleanup_masq_domains);
}

void map_recipient(CLEANUP_STATE *state, VSTRING *addr) {
    if (state->flags & CLEANUP_FLAG_MAP_OK)
        map_address(state, addr, cleanup_rcpt_canon_maps, cleanup_rcpt_canon_flags,
                    CLEANUP_CANON_FLAG_ENV_RCPT);
}

// A blind copy for addr from a BCC table, when there is one.
void add_bcc_from(CLEANUP_STATE *state, MAPS *maps, const char *addr) {
    // An empty address, such as the null sender, is not looked up.
    if ((state->flags & CLEANUP_FLAG_BCC_OK) == 0 || maps == nullptr || *addr == 0)
        return;
    const char *bcc = mail_addr_find(maps, addr, nullptr);
    if (bcc) {
        // The copy keeps the address stable while the call below does map lookups of its own,
        // which may reuse the storage of this answer.
        std::string copy(bcc);
        cleanup_addr_bcc_dsn(state, copy.c_str(), nullptr, DSN_NOTIFY_NEVER);
    } else if (maps->error) {
        msg_warn("%s: %s lookup problem", state->queue_id, maps->title);
        state->errs |= CLEANUP_STAT_WRITE;
    }
}

// Writes one recipient group unless its key was seen.
void write_recipient(CLEANUP_STATE *state, const char *dsn_orcpt, int dsn_notify, const char *orcpt,
                     const char *recip) {
    bool seen;
    if (var_enable_orcpt) {
        // All four fields form the key, with newlines to keep them apart. The same mailbox reached
        // through two original recipients gives two keys and is written twice.
        vstring_sprintf(state->temp2, "%s\n%d\n%s\n%s", dsn_orcpt, dsn_notify, orcpt, recip);
        seen = been_here_fixed(state->dups, vstring_str(state->temp2));
    } else {
        // Here the mailbox alone counts, so a repeat is dropped even when its notification
        // settings differ, and the first one's settings stay.
        seen = been_here_fixed(state->dups, recip);
    }
    // The lookup also recorded the key, so the next equal recipient ends here, without records and
    // without being counted.
    if (seen)
        return;
    // The attributes and the original recipient come before the recipient record they describe.
    // Zero flags and an empty dsn_orcpt are left out.
    if (dsn_notify)
        cleanup_out_format(state, REC_TYPE_ATTR, "%s=%d", "notify_flags", dsn_notify);
    if (*dsn_orcpt)
        cleanup_out_format(state, REC_TYPE_ATTR, "%s=%s", "dsn_orig_rcpt", dsn_orcpt);
    cleanup_out_string(state, REC_TYPE_ORCP, orcpt);
    cleanup_out_string(state, REC_TYPE_RCPT, recip);
    // cleanup_flush() reports CLEANUP_STAT_RCPT for an otherwise good message when this count is
    // still zero.
    state->rcpt_count++;
}

} // namespace

void cleanup_addr_sender(CLEANUP_STATE *state, const char *addr) {
    vstring_ptr result(vstring_alloc(100));

    // Rewriting comes first because is_mailer_daemon() compares with a canonical address. A match
    // becomes the null sender, which the length test below then keeps out of the maps.
    rewrite_local(result.get(), addr);
    if (is_mailer_daemon(vstring_str(result.get())))
        vstring_strcpy(result.get(), "");
    if ((state->flags & CLEANUP_FLAG_MAP_OK) && VSTRING_LEN(result.get()) > 0)
        map_address(state, result.get(), cleanup_send_canon_maps, cleanup_send_canon_flags,
                    CLEANUP_CANON_FLAG_ENV_FROM);
    cleanup_out_string(state, REC_TYPE_FROM, vstring_str(result.get()));
    set_text(state->sender, vstring_str(result.get()));
    // This comes after the sender record because it may write a recipient group, which must follow
    // that record.
    add_bcc_from(state, cleanup_send_bcc_maps, state->sender);
}

void cleanup_addr_recipient(CLEANUP_STATE *state, const char *addr) {
    vstring_ptr result(vstring_alloc(100));

    // An empty recipient is replaced before rewriting, so it takes the same path as a normal one.
    if (*addr == 0)
        addr = var_empty_addr;
    rewrite_local(result.get(), addr);
    map_recipient(state, result.get());
    set_text(state->recip, vstring_str(result.get()));
    // The pending recipient's notification settings apply to this address only; a blind copy gets
    // DSN_NOTIFY_NEVER instead.
    cleanup_out_recipient(state, state->dsn_orcpt, state->dsn_notify,
                          state->orig_rcpt ? state->orig_rcpt : "", state->recip);
    std::string recip(vstring_str(result.get()));
    // The table is searched once, with the address after canonical mapping but before alias
    // expansion, even if the recipient was a duplicate.
    add_bcc_from(state, cleanup_rcpt_bcc_maps, recip.c_str());
}

// No BCC table is consulted here, so a blind copy cannot cause further ones. state->recip is left
// alone, and the rewritten address serves as its own original recipient.
void cleanup_addr_bcc_dsn(CLEANUP_STATE *state, const char *addr, const char *dsn_orcpt,
                          int dsn_notify) {
    vstring_ptr result(vstring_alloc(100));

    rewrite_local(result.get(), addr);
    map_recipient(state, result.get());
    cleanup_out_recipient(state, dsn_orcpt, dsn_notify, vstring_str(result.get()),
                          vstring_str(result.get()));
}

void cleanup_out_recipient(CLEANUP_STATE *state, const char *dsn_orcpt, int dsn_notify,
                           const char *orcpt, const char *recip) {
    if (dsn_orcpt == nullptr)
        dsn_orcpt = "";
    if (!var_enable_orcpt)
        orcpt = "";

    if ((state->flags & CLEANUP_FLAG_MAP_OK) == 0 || cleanup_virt_alias_maps == nullptr) {
        write_recipient(state, dsn_orcpt, dsn_notify, orcpt, recip);
        return;
    }
    // The list holds at least one address even after a failure, so argv[0] can be read below.
    ARGV *expansion = cleanup_map1n_internal(state, recip, cleanup_virt_alias_maps,
                                             cleanup_ext_prop_mask & EXT_PROP_VIRTUAL);
    // A single address equal to recip means that nothing was expanded. Otherwise success is
    // reported here, for the alias as a whole, and the request is withdrawn from the members so
    // that they do not each report it again.
    if ((expansion->argc > 1 || strcmp(expansion->argv[0], recip) != 0) &&
        (dsn_notify & DSN_NOTIFY_SUCCESS)) {
        RECIPIENT rcpt = {};
        rcpt.orig_addr = orcpt;
        rcpt.address = recip;
        rcpt.dsn_orcpt = dsn_orcpt;
        rcpt.dsn_notify = dsn_notify;
        DSN dsn = {.status = "2.0.0",
                   .action = "expanded",
                   .reason = "alias expanded",
                   .dtype = "",
                   .dtext = "",
                   .mtype = "",
                   .mname = ""};
        cleanup_trace_append(state, &rcpt, &dsn);
        // Clearing the only bit would leave 0, which write_recipient() omits as if nothing had
        // been requested, hence DSN_NOTIFY_NEVER. Success plus failure simply becomes failure.
        dsn_notify = (dsn_notify == DSN_NOTIFY_SUCCESS) ? DSN_NOTIFY_NEVER
                                                        : (dsn_notify & ~DSN_NOTIFY_SUCCESS);
    }
    for (char **cpp = expansion->argv; *cpp; ++cpp)
        write_recipient(state, dsn_orcpt, dsn_notify, orcpt, *cpp);
    argv_free(expansion);
}

void cleanup_trace_append(CLEANUP_STATE *state, const RECIPIENT *rcpt, const DSN *dsn) {
    // The path is set before the first append, so that cleanup_flush() and cleanup_sig() can
    // remove the log if the message is abandoned. Later records reuse it.
    if (cleanup_trace_path == nullptr) {
        VSTRING *path = vstring_alloc(100);
        cleanup_trace_path = mystrdup(mail_queue_path(path, MAIL_QUEUE_TRACE, state->queue_id));
        vstring_free(path);
    }
    MSG_STATS stats;
    msg_stats_init(&stats);
    stats.incoming_arrival = {.sec = state->arrival_time.tv_sec,
                              .usec = state->arrival_time.tv_usec};
    if (trace_append(NOTIFY_FLAG_CLEAN, state->queue_id, &stats, rcpt, "none", dsn) != 0) {
        msg_warn("%s: trace logfile update error", state->queue_id);
        state->errs |= CLEANUP_STAT_WRITE;
    }
}
