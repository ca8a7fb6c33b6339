// post_mail.cpp - posting a message through the public cleanup service.

#include "post_mail.h"

#include "attr.h"
#include "cleanup_user.h"
#include "events.h"
#include "fd_mode.h"
#include "int_filt.h"
#include "mail_date.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "record.h"
#include "vstream.h"

#include <cerrno>
#include <cstdarg>
#include <sys/time.h>

// One pending asynchronous open.
struct POST_MAIL_STATE {
    // Both strings are copies owned by this state and freed by state_free, since the originals may
    // be gone by the time the event arrives.
    char *sender;
    char *recipient;
    int32_t filter_class;
    int32_t trace_flags;
    // Called once for an open, from state_finish, with the stream or with null after a failure.
    POST_MAIL_NOTIFY notify;
    void *context;
    // Null when the connect failed at once; the timeout event uses this to tell the two failures
    // apart.
    VSTREAM *stream;
    // Belongs to the caller and may be null. It is written when the service answers, so it must
    // live until notify is called.
    VSTRING *queue_id;
    int connect_errno; // why the connect failed at once
};

namespace {

// Reads the queue id, sends the flags, writes the envelope and the first
// header lines.
void post_mail_init(VSTREAM *stream, const char *sender, const char *recipient, int filter_class,
                    int trace_flags, VSTRING *queue_id) {
    // The Received header needs the id even if the caller does not want it, so a temporary buffer
    // takes its place and is freed at the end.
    VSTRING *id = queue_id ? queue_id : vstring_alloc(100);
    int cleanup_flags = int_filt_flags(filter_class) | CLEANUP_FLAG_MAP_OK;
    struct timeval now;

    gettimeofday(&now, nullptr);
    // Made from the same clock reading as the time record, so the envelope and the two headers
    // agree.
    const char *date = mail_date(now.tv_sec);

    // The service speaks first: its queue id has to be read before the flags are sent. Failure of
    // either step ends the process, so a caller does not get a stream with half an exchange on it.
    if (attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_QUEUEID, id), ATTR_TYPE_END) !=
            1 ||
        attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, cleanup_flags),
                    ATTR_TYPE_END) != 0)
        msg_fatal("unable to contact the %s service", var_cleanup_service);

    // The order matters: time, attributes, sender and recipient form the envelope, and the empty
    // REC_TYPE_MESG record separates them from the content that follows.
    rec_fprintf(stream, REC_TYPE_TIME, "%ld %ld", (long)now.tv_sec, (long)now.tv_usec);
    rec_fprintf(stream, REC_TYPE_ATTR, "%s=%s", MAIL_ATTR_LOG_ORIGIN, "local");
    rec_fprintf(stream, REC_TYPE_ATTR, "%s=%d", MAIL_ATTR_TRACE_FLAGS, trace_flags);
    rec_fputs(stream, REC_TYPE_FROM, sender);
    rec_fputs(stream, REC_TYPE_RCPT, recipient);
    rec_fputs(stream, REC_TYPE_MESG, "");

    post_mail_fprintf(stream, "Received: by %s (%s)", var_myhostname, var_mail_name);
    // The leading tab makes this line a continuation of the Received header.
    post_mail_fprintf(stream, "\tid %s; %s", vstring_str(id), date);
    post_mail_fprintf(stream, "Date: %s", date);
    if (queue_id == nullptr)
        vstring_free(id);
}

// Leaves the stream and the queue id buffer alone: the stream is closed or handed over elsewhere,
// and the buffer is the caller's.
void state_free(POST_MAIL_STATE *state) {
    myfree(state->sender);
    myfree(state->recipient);
    myfree(state);
}

// Hands the outcome to the caller and forgets the state.
void state_finish(POST_MAIL_STATE *state, VSTREAM *stream) {
    // Both are copied out because the state is freed before the callback runs; the callback may
    // then start another open without this one still in memory.
    POST_MAIL_NOTIFY notify = state->notify;
    void *context = state->context;

    state_free(state);
    notify(stream, context);
}

// Serves the read event and the timer alike, with the state as context for both. It ends an open
// by exactly one call of state_finish, after which the state must not be touched.
void post_mail_open_event(int event, void *context) {
    POST_MAIL_STATE *state = static_cast<POST_MAIL_STATE *>(context);
    const char *myname = "post_mail_open_event";

    switch (event) {
    case EVENT_READ: {
        if (msg_verbose)
            msg_info("%s: read event", myname);
        // The timer and the read event both hold a pointer to the state, so they have to go before
        // it is freed.
        event_cancel_timer(post_mail_open_event, context);
        event_disable_readwrite(vstream_fileno(state->stream));
        // The exchange in post_mail_init reads and writes in sequence without returning to the
        // event loop, so it needs a blocking descriptor.
        non_blocking(vstream_fileno(state->stream), BLOCKING);
        post_mail_init(state->stream, state->sender, state->recipient, state->filter_class,
                       state->trace_flags, state->queue_id);
        state_finish(state, state->stream);
        return;
    }
    case EVENT_TIMEOUT:
        // With a stream this is a real timeout. Without one it is the zero-delay timer set after a
        // failed connect. The timer has fired in both cases, so none is cancelled.
        if (state->stream) {
            msg_warn("timeout connecting to service: %s", var_cleanup_service);
            event_disable_readwrite(vstream_fileno(state->stream));
            vstream_fclose(state->stream);
        } else {
            // The %m in the warning prints errno, which other calls may have changed since the
            // connect.
            errno = state->connect_errno;
            msg_warn("connect to service: %s: %m", var_cleanup_service);
        }
        state_finish(state, nullptr);
        return;
    case EVENT_EXCEPTION:
        msg_warn("error connecting to service: %s", var_cleanup_service);
        event_cancel_timer(post_mail_open_event, context);
        event_disable_readwrite(vstream_fileno(state->stream));
        vstream_fclose(state->stream);
        state_finish(state, nullptr);
        return;
    default:
        msg_panic("%s: unknown event type %d", myname, event);
    }
}

int write_status(int type) {
    return type == REC_TYPE_ERROR ? CLEANUP_STAT_WRITE : 0;
}

} // namespace

// Waits for the service instead of reporting that it is absent, so the stream is used without a
// null check.
VSTREAM *post_mail_fopen(const char *sender, const char *recipient, int filter_class,
                         int trace_flags, VSTRING *queue_id) {
    VSTREAM *stream = mail_connect_wait(MAIL_CLASS_PUBLIC, var_cleanup_service);
    post_mail_init(stream, sender, recipient, filter_class, trace_flags, queue_id);
    return stream;
}

// Gives null if the service cannot be reached, but a service that accepts and then fails the first
// exchange is still fatal.
VSTREAM *post_mail_fopen_nowait(const char *sender, const char *recipient, int filter_class,
                                int trace_flags, VSTRING *queue_id) {
    VSTREAM *stream = mail_connect(MAIL_CLASS_PUBLIC, var_cleanup_service, BLOCKING);
    if (stream != nullptr)
        post_mail_init(stream, sender, recipient, filter_class, trace_flags, queue_id);
    return stream;
}

void post_mail_fopen_async(const char *sender, const char *recipient, int filter_class,
                           int trace_flags, VSTRING *queue_id, POST_MAIL_NOTIFY notify,
                           void *context) {
    POST_MAIL_STATE *state = static_cast<POST_MAIL_STATE *>(mymalloc(sizeof(*state)));

    state->stream = mail_connect(MAIL_CLASS_PUBLIC, var_cleanup_service, NON_BLOCKING);
    // Saved before the calls below can change errno; it has a meaning only when the stream is
    // null.
    state->connect_errno = errno;
    state->sender = mystrdup(sender);
    state->recipient = mystrdup(recipient);
    state->filter_class = filter_class;
    state->trace_flags = trace_flags;
    state->notify = notify;
    state->context = context;
    state->queue_id = queue_id;

    // A connect that failed at once is still reported from the event
    // loop, so the caller sees one way of completion.
    if (state->stream != nullptr) {
        // The wait for the queue id to arrive is limited by the timer, which shares handler and
        // context with the read event.
        event_enable_read(vstream_fileno(state->stream), post_mail_open_event, state);
        event_request_timer(post_mail_open_event, state, var_daemon_timeout);
    } else {
        event_request_timer(post_mail_open_event, state, 0);
    }
}

int post_mail_fprintf(VSTREAM *stream, const char *format, ...) {
    va_list ap;

    va_start(ap, format);
    int type = rec_vfprintf(stream, REC_TYPE_NORM, format, ap);
    va_end(ap);
    return write_status(type);
}

// A null text writes an empty record, the blank line that ends the message headers.
int post_mail_fputs(VSTREAM *stream, const char *text) {
    return write_status(rec_fputs(stream, REC_TYPE_NORM, text ? text : ""));
}

// Takes len bytes as they are, so the data needs no terminating null.
int post_mail_buffer(VSTREAM *stream, const char *data, ssize_t len) {
    return write_status(rec_put(stream, REC_TYPE_NORM, data, len));
}

int post_mail_fclose(VSTREAM *stream) {
    // Stands for failure until the whole closing exchange has worked, so each step that fails
    // leaves this value as the result.
    int status = CLEANUP_STAT_WRITE;

    if (!vstream_ferror(stream) && !vstream_feof(stream)) {
        // Skipped on a stream that already failed: without the end record the service cannot take
        // a cut message for a complete one.
        rec_fputs(stream, REC_TYPE_XTRA, "");
        rec_fputs(stream, REC_TYPE_END, "");
        unsigned reply = 0;
        // The end records must leave the buffer before the reply is awaited, or both sides would
        // wait for each other.
        if (vstream_fflush(stream) == 0 &&
            attr_scan0(stream, ATTR_FLAG_MISSING, RECV_ATTR_INT(MAIL_ATTR_STATUS, &reply),
                       ATTR_TYPE_END) == 1)
            status = (int)reply;
    }
    // The stream is closed on success and failure alike, so the caller must not use it again.
    vstream_fclose(stream);
    return status;
}
