// write_buf.cpp - write a whole block within one overall time budget.
#include "iostuff.h"
#include "iostuff_private.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

ssize_t write_buf(int fd, const char *buf, ssize_t len, int timeout) {
    if (len <= 0)
        return 0;
    const ssize_t total = len;
    const bool timed = timeout > 0;
    // The budget covers the whole block, not each partial write: a peer
    // that takes a few bytes now and then must not hold us forever.
    const long long deadline_ms = timed ? iostuff_now_ms() + iostuff_sec_to_ms(timeout) : 0;
    long long left_ms = timed ? iostuff_sec_to_ms(timeout) : 0;

    // A socket with room takes the block at once, without a wait.
    ssize_t attempt;
    if (timed && iostuff_write_first(fd, buf, static_cast<size_t>(len), &attempt)) {
        if (attempt < 0)
            return -1;
        buf += attempt;
        len -= attempt;
    }
    while (len > 0) {
        if (timed && iostuff_poll_wait(fd, POLLOUT, left_ms) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t n = write(fd, buf, static_cast<size_t>(len));
        if (n < 0) {
            if (!(errno == EINTR || (timed && (errno == EAGAIN || errno == EWOULDBLOCK))))
                return -1;
        } else {
            buf += n;
            len -= n;
        }
        if (len > 0 && timed) {
            left_ms = deadline_ms - iostuff_now_ms();
            if (left_ms <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }
    return total;
}
