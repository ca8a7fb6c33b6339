// pass_trigger.cpp - wake up a service through its descriptor-passing
// endpoint. Such an endpoint reads descriptors, not bytes, so the request
// travels in a connection of its own whose one end is passed.
#include "connect.h"
#include "iostuff.h"
#include "msg.h"
#include "sane_socketpair.h"
#include "stream_fd.h"
#include "trigger.h"

#include <unistd.h>

int pass_trigger(const char *path, const char *buf, ssize_t len, int timeout) {
    const char *myname = "pass_trigger";
    int pair[2];

    if (msg_verbose > 1)
        msg_info("%s: service %s", myname, path);
    int fd = stream_pass_connect(path, BLOCKING, timeout);
    if (fd < 0) {
        if (msg_verbose)
            msg_info("%s: connect to %s: %m", myname, path);
        return -1;
    }
    if (duplex_pipe(pair) < 0) {
        msg_warn("%s: socketpair: %m", myname);
    } else {
        // The pair's buffer holds a small request; the write cannot block.
        if ((write_buf(pair[1], buf, len, timeout) < 0 || write_buf(pair[1], "", 1, timeout) < 0) &&
            msg_verbose)
            msg_info("%s: write to socket pair for %s: %m", myname, path);
        if (stream_send_fd(fd, pair[0]) < 0 && msg_verbose)
            msg_info("%s: pass to %s: %m", myname, path);
        (void)close(pair[0]);
        (void)close(pair[1]);
    }
    (void)close(fd);
    return 0;
}
