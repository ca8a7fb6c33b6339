// timed_read.cpp - one read with an upper bound on the wait.
#include "iostuff.h"
#include "msg.h"

#include <errno.h>
#include <unistd.h>

ssize_t timed_read(int fd, void *buf, size_t len, int timeout, void *) {
    for (;;) {
        if (timeout > 0 && read_wait(fd, timeout) < 0)
            return -1;
        ssize_t n = read(fd, buf, len);
        if (n >= 0)
            return n;
        if (timeout > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            msg_warn("read() returns EAGAIN on a readable file descriptor!");
            msg_warn("pausing to avoid going into a tight select/read loop!");
            sleep(1);
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}
