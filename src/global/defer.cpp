// defer.cpp - reporting deferred recipients; notices of deferred mail.
#include "defer.h"

#include "bounce.h"
#include "deliver_flags.h"
#include "flush_clnt.h"
#include "log_adhoc.h"
#include "mail_params.h"
#include "notify_clnt_private.h"
#include "trace.h"
#include "verify_clnt.h"

#include <cstring>

namespace {

// Deferred mail is registered for fast flush under the recipient's
// domain, when it has one.
void register_for_flush(const char *id, const RECIPIENT *rcpt) {
    // Neither "user" nor "user@" names a domain, so such recipients are left out.
    const char *at = strrchr(rcpt->address, '@');
    if (at == nullptr || at[1] == 0)
        return;
    int status = flush_add(at + 1, id);
    // A denial counts as a normal answer; other statuses are reported, but the recipient stays
    // deferred all the same.
    if (status != FLUSH_STATUS_OK && status != FLUSH_STATUS_DENY)
        notify_service_failure(id, var_flush_service);
}

int defer_request(int command, int flags, const char *queue, const char *id, const char *encoding,
                  const char *sender, const char *dsn_envid, int dsn_ret) {
    notify_message message = {command, flags,     queue,   id,     encoding,
                              sender,  dsn_envid, dsn_ret, nullptr};
    return notify_message_request(var_defer_service, message) == 0 ? 0 : -1;
}

} // namespace

// Returns -1 once the recipient is deferred, even if every service did its part, so that callers
// do not take the recipient as done. When notify_verification takes the request, its result is
// returned instead, and nothing is logged or registered here.
int defer_append(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                 const char *relay, const DSN *dsn) {
    // Changes go into a copy, which leaves the caller's DSN as it was.
    DSN my_dsn = *dsn;

    my_dsn.status = notify_status_of_class("defer_append", dsn->status, '4', "4.0.0");
    int result;
    if (notify_verification(flags, id, stats, rcpt, relay, &my_dsn, "undeliverable",
                            ADDR_STATUS_DEFERRED, &result))
        return result;

    my_dsn.action = "delayed";
    // A failure is reported, but the steps below still run, so the deferral is logged and
    // registered for flushing in any case.
    if (notify_append_request(var_defer_service, flags, id, rcpt, &my_dsn) != 0)
        notify_service_failure(id, var_defer_service);
    log_adhoc(id, stats, rcpt, relay, &my_dsn, "deferred");
    if ((flags & DELIVER_FLAG_RECORD) && trace_append(flags, id, stats, rcpt, relay, &my_dsn) != 0)
        notify_service_failure(id, var_trace_service);
    register_for_flush(id, rcpt);
    return -1;
}

int defer_flush(int flags, const char *queue, const char *id, const char *encoding,
                const char *sender, const char *dsn_envid, int dsn_ret) {
    // The flush request adds NOTIFY_FLAG_DELETE_RCPT, while defer_warn passes the caller's flags
    // on unchanged.
    return defer_request(NOTIFY_REQ_FLUSH, flags | NOTIFY_FLAG_DELETE_RCPT, queue, id, encoding,
                         sender, dsn_envid, dsn_ret);
}

int defer_warn(int flags, const char *queue, const char *id, const char *encoding,
               const char *sender, const char *dsn_envid, int dsn_ret) {
    return defer_request(NOTIFY_REQ_WARN, flags, queue, id, encoding, sender, dsn_envid, dsn_ret);
}
