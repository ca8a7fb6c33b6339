// bounce_warn_service.cpp - the delay warning of a message's defer log.
// The message stays queued: the log is never removed here.
#include "bounce_info.h"
#include "bounce_params.h"
#include "bounce_service.h"
#include "dsn_mask.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "msg.h"
#include "scoped.h"

// Returns 1 when the main notice failed: the sender's, or the postmaster's if the sender is empty.
// A failed postmaster copy of a sender's warning is only logged.
int bounce_warn_service(int, const char *service, const char *queue_name, const char *queue_id,
                        const char *encoding, const char *sender, const char *dsn_envid, int,
                        BOUNCE_TEMPLATES *ts) {
    if (bounce_is_double_bounce(sender)) {
        msg_info("%s: undeliverable postmaster notification discarded", queue_id);
        return 0;
    }
    // From here on each path must reach the single bounce_mail_free() at the end, so failures are
    // kept in status instead of returning early.
    BOUNCE_INFO *bi =
        bounce_mail_init(service, queue_name, queue_id, encoding, dsn_envid, ts->delay);
    vstring_ptr new_id(vstring_alloc(10));
    int notify_mask = bounce_notify_mask();
    const char *double_bounce = mail_addr_double_bounce();
    int status = 0;

    if (*sender) {
        // The empty envelope sender keeps a warning that can't be delivered from causing another
        // notice to the sender.
        int result = bounce_send_log_notice(bi, "", sender, BOUNCE_HEADER_SENDER, BOUNCE_MSG_WARN,
                                            DSN_RET_HDRS, new_id.get());
        if (result == BOUNCE_NOTICE_FAILED) {
            status = 1;
        } else {
            // The id is logged before the postmaster copy is sent, because that call is given the
            // same new_id buffer.
            if (result == BOUNCE_NOTICE_SENT)
                msg_info("%s: sender delay notification: %s", queue_id, vstring_str(new_id.get()));
            // Reached only if the sender's notice didn't fail, so a failed warning sends no
            // postmaster copy. The status stays 0 whatever happens to the copy, since the sender's
            // part is already done.
            if (notify_mask & MAIL_ERROR_DELAY) {
                result = bounce_send_log_notice(bi, double_bounce, var_delay_rcpt,
                                                BOUNCE_HEADER_POSTMASTER, BOUNCE_MSG_ALL,
                                                DSN_RET_HDRS, new_id.get());
                if (result == BOUNCE_NOTICE_SENT)
                    msg_info("%s: postmaster delay notification: %s", queue_id,
                             vstring_str(new_id.get()));
                else if (result == BOUNCE_NOTICE_FAILED)
                    msg_warn("%s: postmaster notice failed while warning %s", queue_id, sender);
            }
        }
    } else if (notify_mask & MAIL_ERROR_DELAY) {
        // With no sender to warn, this is the only notice, and it asks for the full message
        // (DSN_RET_FULL) where the copy above asks for headers only. Its failure therefore does
        // count in the status.
        int result =
            bounce_send_log_notice(bi, double_bounce, var_delay_rcpt, BOUNCE_HEADER_POSTMASTER,
                                   BOUNCE_MSG_ALL, DSN_RET_FULL, new_id.get());
        if (result == BOUNCE_NOTICE_FAILED)
            status = 1;
        else if (result == BOUNCE_NOTICE_SENT)
            msg_info("%s: postmaster delay notification: %s", queue_id, vstring_str(new_id.get()));
    }
    bounce_mail_free(bi);
    return status;
}
