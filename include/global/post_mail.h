// post_mail.h - posting a message that the system writes itself (a
// notice, a transcript, an address probe) through the public cleanup
// service.
//
// An open writes the envelope (sender, one recipient) and the first
// header lines "Received:" and "Date:"; the caller writes the remaining
// header lines, an empty line and the body, one line per call, and ends
// with post_mail_fclose(), which always closes the stream.
#pragma once

#include "vstring.h"

#include <cstdint>
#include <sys/types.h>

struct VSTREAM;

#define MAIL_ATTR_LOG_ORIGIN "log_message_origin"
#define MAIL_ATTR_TRACE_FLAGS "trace_flags"

// The callback of an asynchronous open: the open stream, or null.
typedef void (*POST_MAIL_NOTIFY)(VSTREAM *stream, void *context);

// Opens a submission for sender and recipient: filter_class selects the
// content filters (int_filt.h), trace_flags are the delivery request's
// tracing bits; the new queue id goes to queue_id when it is not null.
// Waits for the cleanup service (a fatal error after ten retries). A
// cleanup service that does not announce a queue id is fatal.
VSTREAM *post_mail_fopen(const char *sender, const char *recipient, int filter_class,
                         int trace_flags, VSTRING *queue_id);

// As post_mail_fopen() with one connection attempt: null when the
// cleanup service cannot be reached now.
VSTREAM *post_mail_fopen_nowait(const char *sender, const char *recipient, int filter_class,
                                int trace_flags, VSTRING *queue_id);

// Starts a non-blocking open; notify(stream or null, context) is called
// exactly once from the event loop: with null after a warning when the
// connection fails or the service does not answer within daemon_timeout.
void post_mail_fopen_async(const char *sender, const char *recipient, int filter_class,
                           int trace_flags, VSTRING *queue_id, POST_MAIL_NOTIFY notify,
                           void *context);

// One line of message text each: 0, or CLEANUP_STAT_WRITE (2) on a write
// error. A null text is an empty line.
int post_mail_fprintf(VSTREAM *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int post_mail_fputs(VSTREAM *stream, const char *text);
int post_mail_buffer(VSTREAM *stream, const char *data, ssize_t len);

// Ends the message and closes the stream: the cleanup status (0 success,
// CLEANUP_STAT_* bits otherwise); CLEANUP_STAT_WRITE without sending the
// end of the message when the stream had failed already.
int post_mail_fclose(VSTREAM *stream);
