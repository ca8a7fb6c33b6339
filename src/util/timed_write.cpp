// timed_write.cpp - one write with an upper bound on the wait.
#include "iostuff.h"
#include "iostuff_private.h"

#include <unistd.h>

namespace {

ssize_t write_some(int fd, void *buf, size_t len) {
    return write(fd, buf, len);
}

} // namespace

ssize_t timed_write(int fd, void *buf, size_t len, int timeout, void *) {
    return iostuff_timed_io(fd, timeout, write_wait, write_some, true, buf, len,
                            "write() returns EAGAIN on a writable file descriptor!",
                            "pausing to avoid going into a tight select/write loop!");
}
