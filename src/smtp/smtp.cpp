// smtp - the SMTP and LMTP delivery agent: reads one delivery request from
// the queue manager, delivers its recipients to the servers of the next
// hop and answers with one status. Run as "smtp" it speaks SMTP, as
// "lmtp" LMTP.
#include "smtp.h"

#include "debug_peer.h"
#include "flush_clnt.h"
#include "mail_params.h"
#include "mail_server.h"
#include "mail_version.h"
#include "msg.h"
#include "mymalloc.h"
#include "name_code.h"
#include "name_mask.h"
#include "sane_basename.h"
#include "smtp_params.h"
#include "smtp_reuse.h"
#include "smtp_sasl.h"
#include "smtp_tables.h"
#include "stringops.h"
#include "tls_level.h"
#include "tls_params.h"

#include <cstring>
#include <resolv.h>

// Ties the single-server framework to the delivery code. main() picks the parameter tables, the
// init hooks work out what holds for all requests (TLS demand, address preference, lookup
// methods), and smtp_service() then handles one request per call. deliver_message() wraps the
// request in an SMTP_STATE, weeds out unusable addresses and passes the rest to smtp_connect();
// the result comes back through state->status. The hooks have to run before the first request,
// because delivery reads tls_required and address_pref_flag unchecked.
extern const char mail_version_stamp[];
// A const at namespace scope is local to its file in C++; the extern declaration above gives it
// external linkage.
const char mail_version_stamp[] = VAR_MAIL_VERSION "=" DEF_MAIL_VERSION;

namespace {

// Set by main() before the server starts, so that param_name() gives the right prefix from the
// first init hook on.
bool use_lmtp_tables;

// A TLS level that forbids delivery in the clear, as "name = value", or
// empty: this build has no TLS, so such mail is deferred.
VSTRING *tls_required;

// Returns a static buffer that the next call overwrites, so use or copy the result at once. For
// example, "host_lookup" becomes "lmtp_host_lookup" when the LMTP tables are in use.
const char *param_name(const char *suffix) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(40);
    vstring_sprintf(buf, "%s_%s", use_lmtp_tables ? "lmtp" : "smtp", suffix);
    return vstring_str(buf);
}

// A nonempty TLS level takes precedence over the older use and enforce switches, which count only
// when it is empty. tls_required is allocated in all cases, since deliver_message() takes its
// length for each request.
void tls_check(void) {
    bool warn = false;
    tls_required = vstring_alloc(40);
    if (*var_smtp_tls_level) {
        int level = tls_level_lookup(var_smtp_tls_level);
        if (level == TLS_LEV_INVALID)
            msg_fatal("Invalid TLS level \"%s\"", var_smtp_tls_level);
        // An explicit "none" also clears the older switches; a warning is then due only if a
        // per-site or policy table asks for TLS.
        if (level == TLS_LEV_NONE) {
            var_smtp_use_tls = var_smtp_enforce_tls = 0;
            warn = *var_smtp_tls_per_site || *var_smtp_tls_policy;
        } else if (level == TLS_LEV_MAY) {
            // Opportunistic TLS may fall back to clear text, so tls_required stays empty and mail
            // still goes out after the warning.
            var_smtp_use_tls = 1;
            warn = true;
        } else {
            var_smtp_use_tls = var_smtp_enforce_tls = 1;
            warn = true;
            // Mandatory TLS: the level "encrypt" yields "smtp_tls_security_level = encrypt", which
            // defer_without_tls() quotes as the reason.
            vstring_sprintf(tls_required, "%s = %s", param_name("tls_security_level"),
                            var_smtp_tls_level);
        }
    } else {
        warn = var_smtp_use_tls || var_smtp_enforce_tls || *var_smtp_tls_per_site ||
               *var_smtp_tls_policy;
        if (var_smtp_enforce_tls)
            vstring_sprintf(tls_required, "%s = %s", param_name("enforce_tls"), "yes");
    }
    if (warn)
        msg_warn("TLS has been selected, but TLS support is not compiled in");
}

// Called from pre_init(), so a bad value stops the process at startup and not at the first
// delivery.
int address_preference(void) {
    if (strcmp(var_smtp_addr_pref, "ipv6") == 0)
        return SMTP_MISC_FLAG_PREF_IPV6;
    if (strcmp(var_smtp_addr_pref, "ipv4") == 0)
        return SMTP_MISC_FLAG_PREF_IPV4;
    if (strcmp(var_smtp_addr_pref, "any") == 0)
        return 0;
    msg_fatal("bad %s value: %s", "smtp_address_preference", var_smtp_addr_pref);
}

int address_pref_flag;

void pre_init(char *, char **) {
    debug_peer_init();
    if (var_smtp_sasl_enable)
        smtp_sasl_initialize();
    tls_check();
    flush_init();
    smtp_tables_init();
    smtp_cache_init();
    address_pref_flag = address_preference();
}

void post_init(char *, char **) {
    static const NAME_MASK lookup_masks[] = {
        {"dns", SMTP_HOST_FLAG_DNS}, {"native", SMTP_HOST_FLAG_NATIVE}, {}};
    static const NAME_MASK resolver_masks[] = {
        {"res_defnames", RES_DEFNAMES}, {"res_dnsrch", RES_DNSRCH}, {}};
    // With DNS disabled the configured methods are not parsed at all. The mask is then exactly
    // NATIVE, the value for which smtp_domain_addr() panics, so MX lookups are ruled out.
    if (var_disable_dns)
        smtp_host_lookup_mask = SMTP_HOST_FLAG_NATIVE;
    else
        smtp_host_lookup_mask =
            name_mask_delim_opt(param_name("host_lookup"), lookup_masks, var_smtp_host_lookup,
                                NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
    if (msg_verbose) {
        VSTRING *buf = vstring_alloc(20);
        msg_info("host name lookup methods: %s",
                 str_name_mask_opt(buf, "host lookup", lookup_masks, smtp_host_lookup_mask,
                                   NAME_MASK_FATAL | NAME_MASK_COMMA_DELIM));
        vstring_free(buf);
    }
    smtp_cache_connect();
    smtp_dns_res_opt = static_cast<unsigned>(
        name_mask_delim_opt(param_name("dns_resolver_options"), resolver_masks,
                            var_smtp_dns_res_opt, NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL));
}

void pre_accept(char *, char **) {
    mail_server_restart_if_tables_changed();
}

// Mail that may not go in the clear is deferred before any lookup.
void defer_without_tls(SMTP_STATE *state) {
    // The 4.x.x status makes this a temporary failure: the mail stays queued and is not bounced.
    dsb_simple(state->why, "4.7.4", "TLS is required by %s, but TLS support is not compiled in",
               vstring_str(tls_required));
    // Has to be set before smtp_sess_fail(): with no further server to try, recipients are not to
    // be kept for one.
    state->misc_flags |= SMTP_MISC_FLAG_FINAL_SERVER;
    (void)smtp_sess_fail(state);
    smtp_rcpt_cleanup(state);
}

bool has_line_break(const char *addr) {
    return strpbrk(addr, "\r\n") != nullptr;
}

// A CR or LF in an envelope address would end the command line at the
// next hop and start commands of its own there; quoting keeps the byte.
// Such a sender fails the message, such a recipient fails alone, before
// any connection is made.
void refuse_line_breaks(SMTP_STATE *state) {
    DELIVER_REQUEST *request = state->request;
    SMTP_RESP resp;
    // A bad sender fails the whole message, so the recipients need no check of their own. The null
    // server name reflects that no server was involved.
    if (has_line_break(request->sender)) {
        (void)smtp_mesg_fail(state, nullptr, smtp_resp_init(&resp, "5.1.7", ""),
                             "sender address contains a carriage return or line feed");
    } else {
        for (int n = 0; n < SMTP_RCPT_LEFT(state); n++) {
            RECIPIENT *rcpt = request->rcpt_list.info + n;
            if (has_line_break(rcpt->address))
                smtp_rcpt_fail(state, rcpt, nullptr, smtp_resp_init(&resp, "5.1.3", ""),
                               "recipient address contains a carriage return or line feed");
        }
    }
    // Nothing failed, so the recipient list is left as it was.
    if (state->rcpt_drop + state->rcpt_keep == 0)
        return;
    // The cleanup finishes whatever is not marked as kept, so good recipients are marked first.
    // With three recipients and a line feed in the second, the first and third are kept and become
    // undecided again.
    for (int n = 0; n < SMTP_RCPT_LEFT(state); n++)
        if (!SMTP_RCPT_ISMARKED(request->rcpt_list.info + n))
            smtp_rcpt_keep(state, request->rcpt_list.info + n);
    smtp_rcpt_cleanup(state);
}

int deliver_message(const char *service, DELIVER_REQUEST *request) {
    if (msg_verbose)
        msg_info("deliver_message: from %s", request->sender);
    if (*request->nexthop == 0)
        msg_fatal("empty nexthop hostname");
    if (request->rcpt_list.len < 1)
        msg_fatal("recipient count: %d", request->rcpt_list.len);
    SMTP_STATE *state = smtp_state_alloc();
    state->request = request;
    state->src = request->fp;
    state->service = service;
    state->rcpt_left = request->rcpt_list.len;
    state->misc_flags |= address_pref_flag;
    // Needs rcpt_left, set just above, as its loop bound.
    refuse_line_breaks(state);
    // If all recipients were refused there is nothing left to deliver, and no connection is made.
    if (SMTP_RCPT_LEFT(state) == 0)
        ;
    else if (VSTRING_LEN(tls_required) > 0)
        defer_without_tls(state);
    else
        (void)smtp_connect(state);
    // Copied out because the state is freed before the return.
    int status = state->status;
    smtp_state_free(state);
    return status;
}

void smtp_service(VSTREAM *stream, char *service, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    DELIVER_REQUEST *request = deliver_request_read(stream);
    // A null request leaves nothing to deliver or to answer.
    if (request != nullptr) {
        int status = deliver_message(service, request);
        deliver_request_done(stream, request, status);
    }
}

} // namespace

// Clears the raw memory first, so session and nexthop_domain start out null. The LMTP flag comes
// from var_procname, and a name other than "smtp" or "lmtp" is fatal.
SMTP_STATE *smtp_state_alloc(void) {
    auto *state = static_cast<SMTP_STATE *>(mymalloc(sizeof(SMTP_STATE)));
    *state = SMTP_STATE{};
    state->dest_label = vstring_alloc(10);
    state->dest_prop = vstring_alloc(10);
    state->endp_label = vstring_alloc(10);
    state->endp_prop = vstring_alloc(10);
    state->cache_used = htable_create(1);
    state->why = dsb_create();
    if (strcmp(var_procname, "lmtp") == 0)
        state->misc_flags |= SMTP_MISC_FLAG_USE_LMTP;
    else if (strcmp(var_procname, "smtp") != 0)
        msg_fatal("unexpected process name \"%s\" - specify \"smtp\" or \"lmtp\"", var_procname);
    return state;
}

// Frees what the state owns. The request, its queue file and the session are not freed here, so a
// session has to be ended beforehand.
void smtp_state_free(SMTP_STATE *state) {
    vstring_free(state->dest_label);
    vstring_free(state->dest_prop);
    vstring_free(state->endp_label);
    vstring_free(state->endp_prop);
    htable_free(state->cache_used, nullptr);
    dsb_free(state->why);
    if (state->nexthop_domain)
        myfree(state->nexthop_domain);
    myfree(state);
}

int main(int argc, char **argv) {
    VSTRING *base = vstring_alloc(20);
    // Compares the name without its directory; a name other than "smtp" selects the LMTP tables.
    use_lmtp_tables = strcmp(sane_basename(base, argv[0]), "smtp") != 0;
    vstring_free(base);
    SMTP_PARAM_TABLES tables = smtp_param_tables(use_lmtp_tables);
    single_server_main(argc, argv, smtp_service, CA_MAIL_SERVER_TIME_TABLE(tables.time),
                       CA_MAIL_SERVER_INT_TABLE(tables.ints), CA_MAIL_SERVER_STR_TABLE(tables.str),
                       CA_MAIL_SERVER_BOOL_TABLE(tables.bools), CA_MAIL_SERVER_TLS_LIBRARY_TABLES,
                       CA_MAIL_SERVER_PRE_INIT(pre_init), CA_MAIL_SERVER_POST_INIT(post_init),
                       CA_MAIL_SERVER_PRE_ACCEPT(pre_accept), CA_MAIL_SERVER_END);
}
