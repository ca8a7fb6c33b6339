// clnt_stream.cpp - a reusable connection to a local service.
#include "clnt_stream.h"

#include "clnt_stream_private.h"
#include "events.h"
#include "fd_mode.h"
#include "iostuff.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "parent_watch.h"
#include "vstream.h"

#include <unistd.h>

struct CLNT_STREAM {
    VSTREAM *vstream; // the open connection, or null
    int timeout;      // idle seconds before closing
    int ttl;          // seconds of life before closing
    char *class_name; // endpoint class (owned)
    char *service;    // service name (owned)
};

namespace {

unsigned retry_pause_sec = 1;

void clnt_stream_close(CLNT_STREAM *clnt_stream);

// The read callback and the idle timer. Readability between requests is
// the service going away or talking out of turn: either way the bytes
// must not be read as the answer to the next request.
void clnt_stream_event(int, void *context) {
    auto *clnt_stream = static_cast<CLNT_STREAM *>(context);

    if (clnt_stream->vstream == nullptr)
        msg_panic("clnt_stream_event: stream is closed");
    clnt_stream_close(clnt_stream);
}

// The lifetime timer. A callback of its own, because a timer is known by
// its callback and context: restarting the idle timer must not move it.
void clnt_stream_ttl_event(int event, void *context) {
    clnt_stream_event(event, context);
}

void clnt_stream_open(CLNT_STREAM *clnt_stream) {
    if (clnt_stream->vstream != nullptr)
        msg_panic("clnt_stream_open: stream is open");
    clnt_stream->vstream = mail_connect_wait(clnt_stream->class_name, clnt_stream->service);
    int fd = vstream_fileno(clnt_stream->vstream);
    close_on_exec(fd, CLOSE_ON_EXEC);
    event_enable_read(fd, clnt_stream_event, clnt_stream);
    event_request_timer(clnt_stream_event, clnt_stream, clnt_stream->timeout);
    event_request_timer(clnt_stream_ttl_event, clnt_stream, clnt_stream->ttl);
}

void clnt_stream_close(CLNT_STREAM *clnt_stream) {
    if (clnt_stream->vstream == nullptr)
        msg_panic("clnt_stream_close: stream is closed");
    if (msg_verbose)
        msg_info("%s stream disconnect", clnt_stream->service);
    event_disable_readwrite(vstream_fileno(clnt_stream->vstream));
    event_cancel_timer(clnt_stream_event, clnt_stream);
    event_cancel_timer(clnt_stream_ttl_event, clnt_stream);
    (void)vstream_fclose(clnt_stream->vstream);
    clnt_stream->vstream = nullptr;
}

// Input before a request was sent, in the buffer or on the descriptor:
// end of input, something unasked, or what is left of an earlier reply.
bool has_pending_input(VSTREAM *stream) {
    return vstream_peek(stream) > 0 || readable(vstream_fileno(stream));
}

} // namespace

CLNT_STREAM *clnt_stream_create(const char *service_class, const char *service, int timeout,
                                int ttl) {
    auto *clnt_stream = static_cast<CLNT_STREAM *>(mymalloc(sizeof(CLNT_STREAM)));

    *clnt_stream = CLNT_STREAM{
        .vstream = nullptr,
        .timeout = timeout,
        .ttl = ttl,
        .class_name = mystrdup(service_class),
        .service = mystrdup(service),
    };
    return clnt_stream;
}

void clnt_stream_free(CLNT_STREAM *clnt_stream) {
    if (clnt_stream->vstream != nullptr)
        clnt_stream_close(clnt_stream);
    myfree(clnt_stream->class_name);
    myfree(clnt_stream->service);
    myfree(clnt_stream);
}

VSTREAM *clnt_stream_access(CLNT_STREAM *clnt_stream) {
    if (clnt_stream->vstream == nullptr) {
        clnt_stream_open(clnt_stream);
    } else if (has_pending_input(clnt_stream->vstream)) {
        clnt_stream_close(clnt_stream);
        clnt_stream_open(clnt_stream);
    } else {
        // The lifetime timer keeps running: no connection outlives ttl.
        event_request_timer(clnt_stream_event, clnt_stream, clnt_stream->timeout);
    }
    return clnt_stream->vstream;
}

void clnt_stream_recover(CLNT_STREAM *clnt_stream) {
    if (clnt_stream->vstream != nullptr)
        clnt_stream_close(clnt_stream);
}

const char *clnt_stream_service(CLNT_STREAM *clnt_stream) {
    return clnt_stream->service;
}

unsigned clnt_stream_retry_pause(unsigned seconds) {
    unsigned previous = retry_pause_sec;

    retry_pause_sec = seconds;
    return previous;
}

void clnt_stream_retry_sleep(void) {
    // Nobody restarts the service once the master is gone.
    if (parent_watch_is_gone())
        msg_fatal("the master is gone: no retry");
    if (retry_pause_sec > 0)
        sleep(retry_pause_sec);
}
