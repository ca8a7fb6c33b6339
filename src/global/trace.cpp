// trace.cpp - recording outcomes in a message's trace log.
#include "trace.h"

#include "bounce.h"
#include "deliver_flags.h"
#include "log_adhoc.h"
#include "mail_params.h"
#include "notify_clnt_private.h"
#include "scoped.h"

#include <cstring>

// Sends delivery outcomes, and the request to flush them, to the trace service. Both functions
// reduce the service's answer to 0 or -1; trace_append logs the outcome only after the service has
// taken it and the user-verify flag is set.
int trace_append(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                 const char *relay, const DSN *dsn) {
    vstring_ptr why(vstring_alloc(100));
    DSN my_dsn = *dsn;

    if (strcmp(relay, "none") != 0) {
        vstring_sprintf(why.get(), "delivery via %s: %s", relay, dsn->reason);
        // my_dsn borrows the text held by why, so why must live until the request is done. The
        // caller's dsn is untouched.
        my_dsn.reason = vstring_str(why.get());
    }
    if (notify_append_request(var_trace_service, flags, id, rcpt, &my_dsn) != 0) {
        notify_service_failure(id, var_trace_service);
        return -1;
    }
    if (flags & DELIVER_FLAG_USER_VERIFY)
        log_adhoc(id, stats, rcpt, relay, dsn, dsn->action);
    return 0;
}

int trace_flush(int flags, const char *queue, const char *id, const char *encoding,
                const char *sender, const char *dsn_envid, int dsn_ret) {
    notify_message message = {NOTIFY_REQ_TRACE, flags,     queue,   id,     encoding,
                              sender,           dsn_envid, dsn_ret, nullptr};
    return notify_message_request(var_trace_service, message) == 0 ? 0 : -1;
}
