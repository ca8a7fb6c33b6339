// bounce.cpp - reporting failed recipients; non-delivery notices.
#include "bounce.h"

#include "defer.h"
#include "deliver_flags.h"
#include "dsn_util.h"
#include "log_adhoc.h"
#include "mail_params.h"
#include "msg.h"
#include "notify_clnt_private.h"
#include "trace.h"
#include "verify_clnt.h"
#include "vstring.h"

#include <cstring>

namespace {

// After the service answered: recorded (also with trace when asked), or
// the recipient falls back to a deferral.
int finish_report(int service_status, int flags, const char *id, const MSG_STATS *stats,
                  const RECIPIENT *rcpt, const char *relay, DSN *my_dsn, const char *log_word,
                  int success_result) {
    // The trace service is asked only when DELIVER_FLAG_RECORD is set and the first request
    // succeeded. The log line comes last, so it does not claim a result that a service refused to
    // record.
    if (service_status == 0 && ((flags & DELIVER_FLAG_RECORD) == 0 ||
                                trace_append(flags, id, stats, rcpt, relay, my_dsn) == 0)) {
        log_adhoc(id, stats, rcpt, relay, my_dsn, log_word);
        return success_result;
    }
    // With NOTIFY_FLAG_CLEAN there is no fallback to a deferral; the caller just gets -1.
    if (flags & NOTIFY_FLAG_CLEAN)
        return -1;

    VSTRING *why = vstring_alloc(100);
    vstring_sprintf(why, "%s or %s service failure", var_bounce_service, var_trace_service);
    // The callers pass their own copy of the DSN, so overwriting status and reason here does not
    // touch the one they were given.
    my_dsn->status = "4.3.0";
    my_dsn->reason = vstring_str(why);
    int result = defer_append(flags, id, stats, rcpt, relay, my_dsn);
    // my_dsn->reason points into why, so the buffer has to outlive defer_append. The reason must
    // not be read after this; the callers return at once.
    vstring_free(why);
    return result;
}

int flush_request(int command, int flags, const char *queue, const char *id, const char *encoding,
                  const char *sender, const char *dsn_envid, int dsn_ret, const char *verp_delims) {
    // Under soft bounce no notice is requested, and the caller sees the same -1 as for a failed
    // request.
    if (var_soft_bounce)
        return -1;
    notify_message message = {command, flags,     queue,   id,         encoding,
                              sender,  dsn_envid, dsn_ret, verp_delims};
    if (notify_message_request(var_bounce_service, message) == 0)
        return 0;
    if ((flags & NOTIFY_FLAG_CLEAN) == 0)
        msg_info("%s: status=deferred (bounce failed)", id);
    return -1;
}

} // namespace

int bounce_append(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                  const char *relay, const DSN *dsn) {
    DSN my_dsn = *dsn;
    int result;

    my_dsn.status = notify_status_of_class("bounce_append", dsn->status, '5', "5.0.0");
    // When this returns true, result already holds the answer, and neither the soft bounce
    // handling nor the service request below applies.
    if (notify_verification(flags, id, stats, rcpt, relay, &my_dsn, "undeliverable",
                            ADDR_STATUS_BOUNCED, &result))
        return result;
    if (var_soft_bounce && (flags & NOTIFY_FLAG_CLEAN))
        return -1;

    // A soft bounce keeps the recipient in the queue with a 4.x.x status.
    DSN_STAT soft_status;
    // soft_status is declared outside the if block because my_dsn.status points into it until
    // finish_report is done.
    const char *service = var_bounce_service;
    const char *log_word = "bounced";
    my_dsn.action = "failed";
    if (var_soft_bounce) {
        strcpy(soft_status.data, my_dsn.status);
        // Only the class digit changes: "5.1.1" becomes "4.1.1", so the detail of the failure is
        // kept.
        soft_status.data[0] = '4';
        my_dsn.status = soft_status.data;
        my_dsn.action = "delayed";
        service = var_defer_service;
        log_word = "SOFTBOUNCE";
    }
    int status = notify_append_request(service, flags, id, rcpt, &my_dsn);
    // A recorded soft bounce still returns -1, since its recipient is not finished; a recorded
    // hard bounce returns 0.
    return finish_report(status, flags, id, stats, rcpt, relay, &my_dsn, log_word,
                         var_soft_bounce ? -1 : 0);
}

int bounce_one(int flags, const char *queue, const char *id, const char *encoding,
               const char *sender, const char *dsn_envid, int dsn_ret, const MSG_STATS *stats,
               const RECIPIENT *rcpt, const char *relay, const DSN *dsn) {
    DSN my_dsn = *dsn;
    int result;

    my_dsn.status = notify_status_of_class("bounce_one", dsn->status, '5', "5.0.0");
    if (notify_verification(flags, id, stats, rcpt, relay, &my_dsn, "undeliverable",
                            ADDR_STATUS_BOUNCED, &result))
        return result;
    // No notice goes out under soft bounce, so the queue, encoding, sender and envelope arguments
    // are not needed and the recipient is only logged through bounce_append.
    if (var_soft_bounce)
        return bounce_append(flags, id, stats, rcpt, relay, &my_dsn);

    my_dsn.action = "failed";
    // This request carries the recipient and its status itself, while flush_request sends only the
    // message fields. The final nullptr leaves verp_delims unset.
    notify_message message = {NOTIFY_REQ_ONE, flags,     queue,   id,     encoding,
                              sender,         dsn_envid, dsn_ret, nullptr};
    int status = notify_message_request(var_bounce_service, message, rcpt, &my_dsn);
    return finish_report(status, flags, id, stats, rcpt, relay, &my_dsn, "bounced", 0);
}

int bounce_flush(int flags, const char *queue, const char *id, const char *encoding,
                 const char *sender, const char *dsn_envid, int dsn_ret) {
    return flush_request(NOTIFY_REQ_FLUSH, flags, queue, id, encoding, sender, dsn_envid, dsn_ret,
                         nullptr);
}

// Differs from bounce_flush only in the request code and in passing verp_delims on; soft bounce
// and failures are treated alike in flush_request.
int bounce_flush_verp(int flags, const char *queue, const char *id, const char *encoding,
                      const char *sender, const char *dsn_envid, int dsn_ret,
                      const char *verp_delims) {
    return flush_request(NOTIFY_REQ_VERP, flags, queue, id, encoding, sender, dsn_envid, dsn_ret,
                         verp_delims);
}
