// timed_read.cpp - one read with an upper bound on the wait.
#include "iostuff.h"
#include "iostuff_private.h"

#include <unistd.h>

ssize_t timed_read(int fd, void *buf, size_t len, int timeout, void *) {
    return iostuff_timed_io(fd, timeout, read_wait, read, false, buf, len,
                            "read() returns EAGAIN on a readable file descriptor!",
                            "pausing to avoid going into a tight select/read loop!");
}
