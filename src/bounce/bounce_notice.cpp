// bounce_notice.cpp - posting one notice through the cleanup service, and
// the small decisions every notice sender shares.
#include "bounce_info.h"
#include "bounce_params.h"
#include "bounce_service.h"
#include "int_filt.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "mail_queue.h"
#include "msg.h"
#include "post_mail.h"
#include "vstream.h"

#include <cerrno>
#include <strings.h>

namespace {

// A null result from the open is passed on, and both senders turn it into BOUNCE_NOTICE_FAILED
// before they write anything.
VSTREAM *open_notice(const char *env_sender, const char *recipient, VSTRING *new_id) {
    return post_mail_fopen_nowait(env_sender, recipient, INT_FILT_MASK_BOUNCE, 0, new_id);
}

// Closing without the end of the message makes the cleanup service drop
// what it has.
int abandon(VSTREAM *stream, int result) {
    (void)vstream_fclose(stream);
    return result;
}

// Unlike abandon(), this completes the message. Success is known only from this close, so a notice
// whose lines were all written can still end as BOUNCE_NOTICE_FAILED.
int finish(VSTREAM *stream) {
    return post_mail_fclose(stream) == 0 ? BOUNCE_NOTICE_SENT : BOUNCE_NOTICE_FAILED;
}

} // namespace

// Reads the log twice with the same notify_filter, once for the text part and once for the status
// part, so that both list the same recipients. The stream ends in either abandon() or finish(),
// and bi stays with the caller, who can use it for a second notice.
int bounce_send_log_notice(BOUNCE_INFO *bi, const char *env_sender, const char *recipient,
                           int postmaster_copy, int notify_filter, int dsn_ret, VSTRING *new_id) {
    VSTREAM *stream = open_notice(env_sender, recipient, new_id);
    if (stream == nullptr)
        return BOUNCE_NOTICE_FAILED;
    if (bounce_header(stream, bi, recipient, postmaster_copy) != 0 ||
        bounce_boilerplate(stream, bi) != 0)
        return abandon(stream, BOUNCE_NOTICE_FAILED);
    // Whether a recipient passes the filter shows only after the headers and the template text are
    // written. A count of 0 therefore drops a notice already begun and reports
    // BOUNCE_NOTICE_EMPTY, which is not a failure.
    int count = bounce_diagnostic_log(stream, bi, notify_filter);
    if (count == 0)
        return abandon(stream, BOUNCE_NOTICE_EMPTY);
    if (count < 0 || bounce_header_dsn(stream, bi) != 0 ||
        bounce_diagnostic_dsn(stream, bi, notify_filter) < 0 ||
        bounce_original(stream, bi, dsn_ret) != 0)
        return abandon(stream, BOUNCE_NOTICE_FAILED);
    return finish(stream);
}

int bounce_send_one_notice(BOUNCE_INFO *bi, const char *env_sender, const char *recipient,
                           int postmaster_copy, int dsn_ret, VSTRING *new_id) {
    VSTREAM *stream = open_notice(env_sender, recipient, new_id);
    if (stream == nullptr)
        return BOUNCE_NOTICE_FAILED;
    if (bounce_header(stream, bi, recipient, postmaster_copy) != 0 ||
        bounce_boilerplate(stream, bi) != 0 || bounce_recipient_log(stream, bi) != 0 ||
        bounce_header_dsn(stream, bi) != 0 || bounce_recipient_dsn(stream, bi) != 0 ||
        bounce_original(stream, bi, dsn_ret) != 0)
        return abandon(stream, BOUNCE_NOTICE_FAILED);
    return finish(stream);
}

int bounce_notify_mask(void) {
    return mail_error_masks("notify_classes", var_notify_classes);
}

bool bounce_is_double_bounce(const char *sender) {
    return strcasecmp(sender, mail_addr_double_bounce()) == 0;
}

// A log that does not exist counts as removed, because bounce_mail_init() also accepts a missing
// log. Other errors end the process.
void bounce_remove_log(const char *service, const char *queue_id) {
    if (mail_queue_remove(service, queue_id) < 0 && errno != ENOENT)
        msg_fatal("remove %s %s: %m", service, queue_id);
}
