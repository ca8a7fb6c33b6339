// bounce_notify_verp.cpp - one non-delivery notice per failed recipient,
// each to the sender address made for that recipient (VERP).
#include "bounce.h"
#include "bounce_info.h"
#include "bounce_params.h"
#include "bounce_service.h"
#include "dsn_mask.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "msg.h"
#include "scoped.h"
#include "verp_sender.h"

namespace {

// Without a log there is nothing to tell per recipient: one notice to the
// original sender, for a recipient that is not known.
int notify_without_log(int flags, const char *queue_name, const char *queue_id,
                       const char *encoding, const char *sender, const char *dsn_envid, int dsn_ret,
                       BOUNCE_TEMPLATES *ts) {
    RCPT_BUF *rcpt_buf = rcpb_create();
    DSN_BUF *dsn_buf = dsb_create();
    vstring_strcpy(rcpt_buf->address, "(recipient address unavailable)");
    dsb_simple(dsn_buf, "5.0.0", "(error report unavailable)");
    // The RECIPIENT and DSN views are set after the texts are filled in, because
    // bounce_one_service works from the views as well as the buffers.
    rcpb_recipient(rcpt_buf);
    dsb_dsn(dsn_buf);
    int status = bounce_one_service(flags, queue_name, queue_id, encoding, sender, dsn_envid,
                                    dsn_ret, rcpt_buf, dsn_buf, ts);
    rcpb_free(rcpt_buf);
    dsb_free(dsn_buf);
    return status;
}

} // namespace

// Walks the log one record at a time and sends up to two notices for each: one to the VERP sender
// address and, if the bounce class is enabled, a copy to the postmaster. The first failed sender
// notice ends the walk with 1 and leaves the log in place; a failed postmaster copy only logs a
// warning.
int bounce_notify_verp(int flags, const char *service, const char *queue_name, const char *queue_id,
                       const char *encoding, const char *sender, const char *dsn_envid, int dsn_ret,
                       const char *verp_delims, BOUNCE_TEMPLATES *ts) {
    static const char myname[] = "bounce_notify_verp";

    // message_request turns VERP requests with such senders into a flush, so getting here with one
    // is a programming error.
    if (*sender == 0)
        msg_panic("%s: attempt to bounce a single bounce", myname);
    if (bounce_is_double_bounce(sender))
        msg_panic("%s: attempt to bounce a double bounce", myname);

    BOUNCE_INFO *bi =
        bounce_mail_init(service, queue_name, queue_id, encoding, dsn_envid, ts->failure);
    // The log-less path makes its own BOUNCE_INFO, so this one is freed first. It also returns
    // before bounce_remove_log, as there is no log to remove.
    if (bi->log_handle == nullptr) {
        bounce_mail_free(bi);
        return notify_without_log(flags, queue_name, queue_id, encoding, sender, dsn_envid, dsn_ret,
                                  ts);
    }
    vstring_ptr new_id(vstring_alloc(10));
    vstring_ptr verp_buf(vstring_alloc(100));
    int notify_mask = bounce_notify_mask();
    // A dsn_ret of 0 states no preference, and then the full message is returned.
    int ret = dsn_ret ? dsn_ret : DSN_RET_FULL;

    // Each read refills bi->rcpt_buf and bi->dsn_buf, which is how bounce_send_one_notice and
    // bounce_delrcpt_one know the current recipient.
    while (bounce_log_read(bi->log_handle, bi->rcpt_buf, bi->dsn_buf) != nullptr) {
        const RECIPIENT *rcpt = &bi->rcpt_buf->rcpt;
        // A mask of 0 means that no preference was given, so the sender is told. A non-zero mask
        // without the failure bit skips the sender notice but not the postmaster copy below.
        if (rcpt->dsn_notify == 0 || (rcpt->dsn_notify & DSN_NOTIFY_FAILURE)) {
            verp_sender(verp_buf.get(), verp_delims, sender, rcpt);
            const char *verp_addr = vstring_str(verp_buf.get());
            if (bounce_send_one_notice(bi, "", verp_addr, BOUNCE_HEADER_SENDER, ret,
                                       new_id.get()) != BOUNCE_NOTICE_SENT) {
                bounce_mail_free(bi);
                return 1;
            }
            msg_info("%s: sender non-delivery notification: %s", queue_id,
                     vstring_str(new_id.get()));
            // Done only after the notice went out, so a recipient whose notice failed is not
            // deleted.
            if (flags & NOTIFY_FLAG_DELETE_RCPT)
                bounce_delrcpt_one(bi);
        }
        if (notify_mask & MAIL_ERROR_BOUNCE) {
            if (bounce_send_one_notice(bi, mail_addr_double_bounce(), var_bounce_rcpt,
                                       BOUNCE_HEADER_POSTMASTER, DSN_RET_HDRS,
                                       new_id.get()) != BOUNCE_NOTICE_SENT)
                msg_warn("%s: postmaster notice failed while bouncing to %s", queue_id, sender);
            else
                msg_info("%s: postmaster non-delivery notification: %s", queue_id,
                         vstring_str(new_id.get()));
        }
    }
    bounce_mail_free(bi);
    // Reached only when no sender notice failed; removing the log earlier would leave nothing to
    // retry from.
    bounce_remove_log(service, queue_id);
    return 0;
}
