// bounce_trace_service.cpp - the delivery status report of a message's
// trace log: a success report, or the report of a verification.
#include "bounce_info.h"
#include "bounce_params.h"
#include "bounce_service.h"
#include "deliver_flags.h"
#include "dsn_mask.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "msg.h"
#include "scoped.h"

// Returns 1 only when the notice failed, and then the trace log stays in place. After any other
// result of the send, the log is removed.
int bounce_trace_service(int flags, const char *service, const char *queue_name,
                         const char *queue_id, const char *encoding, const char *sender,
                         const char *dsn_envid, int, BOUNCE_TEMPLATES *ts) {
    const char *env_sender = "";
    const char *recipient = sender;

    if (bounce_is_double_bounce(sender)) {
        msg_info("%s: not sending trace/success notification for double-bounce message", queue_id);
        return 0;
    }
    // An empty sender leaves nobody to report to, so the report goes to the postmaster address for
    // double bounces, if that class of notice is enabled. If not, the log is dropped, as no report
    // will use it.
    if (*sender == 0) {
        if ((bounce_notify_mask() & MAIL_ERROR_2BOUNCE) == 0) {
            msg_info("%s: not sending trace/success notification for single-bounce message",
                     queue_id);
            bounce_remove_log(service, queue_id);
            return 0;
        }
        // Sent from the double-bounce address, so that a failure of this report is recognized by
        // the first test above and isn't reported again.
        env_sender = mail_addr_double_bounce();
        recipient = var_2bounce_rcpt;
    }
    BOUNCE_TEMPLATE *tp =
        flags & (DELIVER_FLAG_USER_VERIFY | DELIVER_FLAG_RECORD) ? ts->verify : ts->success;
    BOUNCE_INFO *bi = bounce_mail_init(service, queue_name, queue_id, encoding, dsn_envid, tp);
    // Without a log there is nothing to report, which counts as success.
    if (bi->log_handle == nullptr) {
        if (msg_verbose)
            msg_info("%s: no trace file -- not sending a notification", queue_id);
        bounce_mail_free(bi);
        return 0;
    }
    vstring_ptr new_id(vstring_alloc(10));
    int result = bounce_send_log_notice(bi, env_sender, recipient, BOUNCE_HEADER_SENDER,
                                        BOUNCE_MSG_ALL, DSN_RET_HDRS, new_id.get());
    bounce_mail_free(bi);
    if (result == BOUNCE_NOTICE_FAILED)
        return 1;
    // A third result, neither failed nor sent, is passed over without a message.
    if (result == BOUNCE_NOTICE_SENT)
        msg_info("%s: sender delivery status notification: %s", queue_id,
                 vstring_str(new_id.get()));
    bounce_remove_log(service, queue_id);
    return 0;
}
