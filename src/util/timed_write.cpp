// timed_write.cpp - one write with an upper bound on the wait.
#include "iostuff.h"
#include "msg.h"

#include <errno.h>
#include <unistd.h>

ssize_t timed_write(int fd, void *buf, size_t len, int timeout, void *) {
    for (;;) {
        if (timeout > 0 && write_wait(fd, timeout) < 0)
            return -1;
        ssize_t n = write(fd, buf, len);
        if (n >= 0)
            return n;
        if (timeout > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            msg_warn("write() returns EAGAIN on a writable file descriptor!");
            msg_warn("pausing to avoid going into a tight select/write loop!");
            sleep(1);
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}
