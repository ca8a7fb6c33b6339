// stream_trigger.cpp - wake up a service through its local stream endpoint.
#include "connect.h"
#include "msg.h"
#include "trigger.h"
#include "trigger_private.h"

// Returns -1 only when no connection could be made; 0 does not say that the server acted on the
// request.
int stream_trigger(const char *path, const char *buf, ssize_t len, int timeout) {
    const char *myname = "stream_trigger";

    if (msg_verbose > 1)
        msg_info("%s: service %s", myname, path);
    int fd = stream_connect(path, BLOCKING, timeout);
    if (fd < 0) {
        if (msg_verbose)
            msg_info("%s: connect to %s: %m", myname, path);
        return -1;
    }
    // trigger_send() takes over fd, so it must not be closed or reused here afterwards.
    trigger_send(myname, fd, path, buf, len, timeout);
    return 0;
}
