// read_wait.cpp - waiting for one descriptor to become ready.
#include "iostuff.h"
#include "iostuff_private.h"
#include "msg.h"

#include <climits>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// The monotonic clock keeps deadlines unaffected by changes of the system time. Fractions of a
// millisecond are cut off.
long long iostuff_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Returns 1 once poll() reports any event, hang-up and error included, and 0 on time-out. A
// negative timeout_ms waits without limit and 0 checks once. Failures other than an interruption
// go to msg_fatal().
int iostuff_poll_wait(int fd, short events, long long timeout_ms) {
    // Track an absolute deadline: a process that gets frequent signals
    // would never time out if every interruption restarted the full wait.
    const long long deadline_ms = timeout_ms > 0 ? iostuff_now_ms() + timeout_ms : 0;
    struct pollfd pfd = {.fd = fd, .events = events, .revents = 0};
    int wait_ms =
        timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms < INT_MAX ? timeout_ms : INT_MAX);

    for (;;) {
        int n = poll(&pfd, 1, wait_ms);
        if (n > 0) {
            // poll() counts an invalid descriptor as ready, so without this check it would pass
            // for a usable one.
            if (pfd.revents & POLLNVAL) {
                errno = EBADF;
                msg_fatal("poll: %m");
            }
            return 1;
        }
        if (n == 0)
            return 0;
        if (errno != EINTR)
            msg_fatal("poll: %m");
        // Only the remainder is waited for: of 1000 ms interrupted after 300, 700 are left.
        // Unlimited and zero waits repeat with wait_ms unchanged.
        if (timeout_ms > 0) {
            long long left_ms = deadline_ms - iostuff_now_ms();
            if (left_ms <= 0)
                return 0;
            wait_ms = static_cast<int>(left_ms < INT_MAX ? left_ms : INT_MAX);
        }
    }
}

namespace {

int wait_for(int fd, short events, int timeout) {
    if (iostuff_poll_wait(fd, events, iostuff_sec_to_ms(timeout)) == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return 0;
}

} // namespace

int read_wait(int fd, int timeout) {
    return wait_for(fd, POLLIN, timeout);
}

int write_wait(int fd, int timeout) {
    return wait_for(fd, POLLOUT, timeout);
}

int readable(int fd) {
    return iostuff_poll_wait(fd, POLLIN, 0);
}

// Returns true when *result is final, success or hard error, and false when the caller has to wait
// and write. ENOTSOCK is in the second group because send() works on sockets only, while pipes
// need the ordinary write.
bool iostuff_write_first(int fd, const void *buf, size_t len, ssize_t *result) {
    int saved_errno = errno;
    *result = send(fd, buf, len, MSG_DONTWAIT);
    if (*result >= 0 ||
        !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOTSOCK))
        return true;
    // A refused attempt must leave no trace in errno if the later write succeeds.
    errno = saved_errno;
    return false;
}

ssize_t iostuff_timed_io(int fd, int timeout, int (*wait_fn)(int fd, int timeout),
                         ssize_t (*io)(int fd, void *buf, size_t len), bool write_first, void *buf,
                         size_t len, const char *again_warning, const char *pause_warning) {
    ssize_t attempt;
    if (timeout > 0 && write_first && iostuff_write_first(fd, buf, len, &attempt))
        return attempt;
    for (;;) {
        // Without a positive timeout, io runs directly, so a full or empty non-blocking descriptor
        // returns -1 with EAGAIN.
        if (timeout > 0 && wait_fn(fd, timeout) < 0)
            return -1;
        ssize_t n = io(fd, buf, len);
        if (n >= 0)
            return n;
        // The wait reported readiness but io would still block. The pause keeps this from becoming
        // a busy loop, and the next round starts a full new wait.
        if (timeout > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            msg_warn("%s", again_warning);
            msg_warn("%s", pause_warning);
            sleep(1);
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}
