// connection_trigger.cpp - the part that stream and TCP triggers share.
//
// The connection stays open after the request is written, so that the
// server can read the request before the client goes away; it is closed
// by an event-loop callback when the server closes its end, or when a
// generous timer runs out.
#include "events.h"
#include "fd_mode.h"
#include "iostuff.h"
#include "msg.h"
#include "mymalloc.h"
#include "trigger.h"
#include "trigger_private.h"

#include <string>
#include <unistd.h>

namespace {

constexpr int TRIGGER_EXTRA_WAIT = 100;

struct pending_trigger {
    int fd;
    const char *myname; // the trigger function, for messages
    char *service;
};

void trigger_event(int event, void *context) {
    auto *tp = static_cast<pending_trigger *>(context);

    if (event == EVENT_TIMEOUT)
        msg_warn("%s: read timeout for service %s", tp->myname, tp->service);
    event_disable_readwrite(tp->fd);
    event_cancel_timer(trigger_event, tp);
    if (close(tp->fd) < 0)
        msg_warn("%s: close %s: %m", tp->myname, tp->service);
    myfree(tp->service);
    myfree(tp);
}

} // namespace

void trigger_send(const char *myname, int fd, const char *service, const char *buf, ssize_t len,
                  int timeout) {
    close_on_exec(fd, CLOSE_ON_EXEC);
    // The request and its NUL byte go in one write: a stream has no
    // record boundaries, so the server reads the same bytes either way.
    std::string request(buf, static_cast<size_t>(len > 0 ? len : 0));
    request.push_back('\0');
    if (write_buf(fd, request.data(), static_cast<ssize_t>(request.size()), timeout) < 0 &&
        msg_verbose)
        msg_info("%s: write to %s: %m", myname, service);

    auto *tp = static_cast<pending_trigger *>(mymalloc(sizeof(pending_trigger)));
    tp->fd = fd;
    tp->myname = myname;
    tp->service = mystrdup(service);
    if (timeout > 0)
        event_request_timer(trigger_event, tp, timeout + TRIGGER_EXTRA_WAIT);
    event_enable_read(fd, trigger_event, tp);
}
