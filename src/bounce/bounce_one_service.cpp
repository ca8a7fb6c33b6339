// bounce_one_service.cpp - a non-delivery notice for one recipient given
// in the request, without a log.
#include "bounce.h"
#include "bounce_info.h"
#include "bounce_params.h"
#include "bounce_service.h"
#include "dsn_mask.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "msg.h"
#include "scoped.h"

// Sends the notice for one recipient that the caller supplies, choosing the addressee by the
// sender. A double-bounce sender ends the request with 0 and no notice, which stops loops; an
// ordinary sender gets the notice if its DSN mask allows, plus an optional postmaster copy; an
// empty sender cannot be written to, so the postmaster may be told instead. A failed main notice
// returns 1 before the recipient can be deleted, while a failed copy is only logged.
int bounce_one_service(int flags, const char *queue_name, const char *queue_id,
                       const char *encoding, const char *sender, const char *dsn_envid, int dsn_ret,
                       RCPT_BUF *rcpt_buf, DSN_BUF *dsn_buf, BOUNCE_TEMPLATES *ts) {
    if (bounce_is_double_bounce(sender)) {
        msg_info("%s: undeliverable postmaster notification discarded", queue_id);
        return 0;
    }
    BOUNCE_INFO *bi = bounce_mail_one_init(queue_name, queue_id, encoding, dsn_envid, rcpt_buf,
                                           dsn_buf, ts->failure);
    vstring_ptr new_id(vstring_alloc(10));
    int notify_mask = bounce_notify_mask();
    const char *double_bounce = mail_addr_double_bounce();
    // Taken from the RECIPIENT view, which is why the caller must set that view beforehand.
    int notify = rcpt_buf->rcpt.dsn_notify;

    if (*sender) {
        // 0 means no preference and counts as a wish to be told; a mask holding only other bits
        // suppresses this notice.
        if (notify == 0 || (notify & DSN_NOTIFY_FAILURE)) {
            if (bounce_send_one_notice(bi, "", sender, BOUNCE_HEADER_SENDER,
                                       dsn_ret ? dsn_ret : DSN_RET_FULL,
                                       new_id.get()) != BOUNCE_NOTICE_SENT) {
                bounce_mail_free(bi);
                return 1;
            }
            msg_info("%s: sender non-delivery notification: %s", queue_id,
                     vstring_str(new_id.get()));
        }
        // Independent of the mask test above: the postmaster can get a copy, with headers only,
        // even when the sender asked for none.
        if (notify_mask & MAIL_ERROR_BOUNCE) {
            if (bounce_send_one_notice(bi, double_bounce, var_bounce_rcpt, BOUNCE_HEADER_POSTMASTER,
                                       DSN_RET_HDRS, new_id.get()) != BOUNCE_NOTICE_SENT)
                msg_warn("%s: postmaster notice failed while bouncing to %s", queue_id, sender);
            else
                msg_info("%s: postmaster non-delivery notification: %s", queue_id,
                         vstring_str(new_id.get()));
        }
    } else if (notify_mask & (MAIL_ERROR_BOUNCE | MAIL_ERROR_2BOUNCE)) {
        // For an empty sender this is the only notice, so unlike the copy above its failure is
        // returned to the caller, and the message is returned in full.
        if (bounce_send_one_notice(bi, double_bounce, var_2bounce_rcpt, BOUNCE_HEADER_POSTMASTER,
                                   DSN_RET_FULL, new_id.get()) != BOUNCE_NOTICE_SENT) {
            bounce_mail_free(bi);
            return 1;
        }
        msg_info("%s: postmaster non-delivery notification: %s", queue_id,
                 vstring_str(new_id.get()));
    }
    if (flags & NOTIFY_FLAG_DELETE_RCPT)
        bounce_delrcpt_one(bi);
    bounce_mail_free(bi);
    return 0;
}
