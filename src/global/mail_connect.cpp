// mail_connect.cpp - connections to the endpoints of internal services.
#include "connect.h"
#include "mail_connect_private.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "parent_watch.h"
#include "stringops.h"
#include "vstream.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens a stream to the endpoint of a service class and name, either once or in a retry loop.
// mail_connect() and mail_connect_once() both go through mail_connect_within(), which returns null
// on failure, while mail_connect_wait() repeats mail_connect() until it has a stream or ends the
// process. A new stream gets its I/O time limit from timed_ipc_setup() before the caller sees it.
// The pause between attempts is shared by the whole process and is changed through
// mail_connect_pause().
constexpr int connect_attempts_max = 11;
unsigned connect_pause_sec = 10;

} // namespace

unsigned mail_connect_pause(unsigned seconds) {
    unsigned previous = connect_pause_sec;
    connect_pause_sec = seconds;
    return previous;
}

namespace {

VSTREAM *mail_connect_within(const char *service_class, const char *name, int block_mode,
                             int timeout_sec) {
    char *path = mail_pathname(service_class, name);
    VSTREAM *stream = nullptr;

    int fd = stream_connect(path, block_mode, timeout_sec);
    if (fd < 0) {
        if (msg_verbose)
            msg_info("connect to subsystem %s: %m", path);
    } else {
        if (msg_verbose)
            msg_info("connect to subsystem %s", path);
        stream = vstream_fdopen(fd, O_RDWR);
        // This limit covers later reads and writes on the stream; timeout_sec was for the connect
        // alone.
        timed_ipc_setup(stream);
        char *stream_path = concatenate(path, " socket", (char *)nullptr);
        vstream_control(stream, CA_VSTREAM_CTL_PATH(stream_path), CA_VSTREAM_CTL_END);
        myfree(stream_path);
    }
    myfree(path);
    return stream;
}

} // namespace

VSTREAM *mail_connect(const char *service_class, const char *name, int block_mode) {
    return mail_connect_within(service_class, name, block_mode, 0);
}

VSTREAM *mail_connect_once(const char *service_class, const char *name, int timeout_sec) {
    // Zero is what mail_connect() passes down, so a caller that asks for a limit must give a
    // positive one.
    if (timeout_sec <= 0)
        msg_panic("mail_connect_once: bad time limit %d", timeout_sec);
    return mail_connect_within(service_class, name, BLOCKING, timeout_sec);
}

VSTREAM *mail_connect_wait(const char *service_class, const char *name) {
    for (int count = 1;; count++) {
        if (VSTREAM *stream = mail_connect(service_class, name, BLOCKING))
            return stream;
        // Checked before the pause, so the last failure ends the process at once: 11 attempts have
        // 10 pauses between them, 100 seconds at the default of 10.
        if (count == connect_attempts_max)
            msg_fatal("connect #%d to subsystem %s/%s: %m", count, service_class, name);
        // Nobody restarts the service once the master is gone.
        if (parent_watch_is_gone())
            msg_fatal("connect #%d to subsystem %s/%s: %m; the master is gone", count,
                      service_class, name);
        msg_warn("connect #%d to subsystem %s/%s: %m", count, service_class, name);
        sleep(connect_pause_sec);
    }
}

void timed_ipc_setup(VSTREAM *stream) {
    if (var_ipc_timeout <= 0)
        msg_panic("timed_ipc_setup: bad ipc_timeout %d", var_ipc_timeout);
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(var_ipc_timeout), CA_VSTREAM_CTL_END);
}
