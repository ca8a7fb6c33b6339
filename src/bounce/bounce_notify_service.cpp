// bounce_notify_service.cpp - the non-delivery notice of a message's
// bounce or defer log, to the sender and the postmaster.
#include "bounce.h"
#include "bounce_info.h"
#include "bounce_params.h"
#include "bounce_service.h"
#include "dsn_mask.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "msg.h"
#include "scoped.h"

// Returns 1 when the main notice could not be posted, with the log and the recipient records left
// as they were, and 0 once the log is removed. An empty result also counts as done.
int bounce_notify_service(int flags, const char *service, const char *queue_name,
                          const char *queue_id, const char *encoding, const char *sender,
                          const char *dsn_envid, int dsn_ret, BOUNCE_TEMPLATES *ts) {
    BOUNCE_INFO *bi =
        bounce_mail_init(service, queue_name, queue_id, encoding, dsn_envid, ts->failure);
    vstring_ptr new_id(vstring_alloc(10));
    int notify_mask = bounce_notify_mask();
    const char *double_bounce = mail_addr_double_bounce();

    if (bounce_is_double_bounce(sender)) {
        msg_info("%s: undeliverable postmaster notification discarded", queue_id);
    } else if (*sender) {
        // The notice goes out with an empty envelope sender. If it bounces too, it takes the
        // empty-sender branch below, whose notice is sent from the double-bounce address, and a
        // bounce of that one is discarded above. This ends the chain.
        int result = bounce_send_log_notice(bi, "", sender, BOUNCE_HEADER_SENDER, BOUNCE_MSG_FAIL,
                                            dsn_ret ? dsn_ret : DSN_RET_FULL, new_id.get());
        if (result == BOUNCE_NOTICE_FAILED) {
            bounce_mail_free(bi);
            return 1;
        }
        if (result == BOUNCE_NOTICE_SENT)
            msg_info("%s: sender non-delivery notification: %s", queue_id,
                     vstring_str(new_id.get()));
        if (notify_mask & MAIL_ERROR_BOUNCE) {
            result =
                bounce_send_log_notice(bi, double_bounce, var_bounce_rcpt, BOUNCE_HEADER_POSTMASTER,
                                       BOUNCE_MSG_ALL, DSN_RET_HDRS, new_id.get());
            // The sender has been dealt with by now, so a failed postmaster copy is only logged.
            // Returning 1 would keep the log although the sender notice was already posted.
            if (result == BOUNCE_NOTICE_FAILED)
                msg_warn("%s: postmaster notice failed while bouncing to %s", queue_id, sender);
            else if (result == BOUNCE_NOTICE_SENT)
                msg_info("%s: postmaster non-delivery notification: %s", queue_id,
                         vstring_str(new_id.get()));
        }
    } else if (notify_mask & (MAIL_ERROR_BOUNCE | MAIL_ERROR_2BOUNCE)) {
        // Nobody else is told about this message, so here a failed postmaster notice does return 1
        // and keeps the log.
        int result =
            bounce_send_log_notice(bi, double_bounce, var_2bounce_rcpt, BOUNCE_HEADER_POSTMASTER,
                                   BOUNCE_MSG_ALL, DSN_RET_FULL, new_id.get());
        if (result == BOUNCE_NOTICE_FAILED) {
            bounce_mail_free(bi);
            return 1;
        }
        if (result == BOUNCE_NOTICE_SENT)
            msg_info("%s: postmaster non-delivery notification: %s", queue_id,
                     vstring_str(new_id.get()));
    }
    // Needs the queue file and the log that bi holds open, so it comes before bounce_mail_free().
    if (flags & NOTIFY_FLAG_DELETE_RCPT)
        bounce_delrcpt(bi);
    bounce_mail_free(bi);
    bounce_remove_log(service, queue_id);
    return 0;
}
