// sane_connect.cpp - connect with keep-alive, connect within a time limit,
// and the TCP window size.
#include "connect.h"
#include "connect_private.h"
#include "iostuff.h"
#include "iostuff_private.h"
#include "msg.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// The initial 0 is not a size that set_inet_windowsize() takes; it panics on values below 1, so
// test for that before passing this on.
int inet_windowsize = 0;

namespace {

// A local stream socket whose server has a full backlog refuses a
// non-blocking connect with EAGAIN instead of completing it later; a
// timed connect waits for room as connect_unix_wait() does, then gives the
// socket back non-blocking.
int timed_connect_unix(int sock, struct sockaddr *addr, socklen_t addr_len, int timeout) {
    // SO_SNDTIMEO limits only blocking calls. On a non-blocking socket connect() would return
    // EAGAIN at once, and the retry loop would spin until the deadline.
    int was_non_blocking = non_blocking(sock, BLOCKING);
    int status = connect_unix_wait(sock, addr, addr_len, timeout);
    int saved_errno = errno;
    non_blocking(sock, was_non_blocking);
    errno = saved_errno;
    return status;
}

} // namespace

// Repeats a blocking connect() until it succeeds, fails for good or reaches a fixed deadline,
// which gives -1 with ETIMEDOUT. The socket must be in blocking mode. With a timeout of zero or
// less no connect() is tried.
int connect_unix_wait(int sock, struct sockaddr *addr, socklen_t addr_len, int timeout) {
    const long long deadline_ms = iostuff_now_ms() + iostuff_sec_to_ms(timeout);
    int status;
    for (;;) {
        long long left_ms = deadline_ms - iostuff_now_ms();
        // Also keeps a zero time out of SO_SNDTIMEO, where it would mean no limit at all.
        if (left_ms <= 0) {
            errno = ETIMEDOUT;
            status = -1;
            break;
        }
        // Only the time still left is granted, so signals can't stretch the total: 2500 ms becomes
        // 2 s and 500000 us.
        struct timeval wait = {.tv_sec = static_cast<time_t>(left_ms / 1000),
                               .tv_usec = static_cast<suseconds_t>(left_ms % 1000 * 1000)};
        if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) < 0) {
            status = -1;
            break;
        }
        if ((status = connect(sock, addr, addr_len)) == 0)
            break;
        // EAGAIN is how the expired send timeout shows, EINTR a signal; both go back to the
        // deadline check, other errors are final.
        if (errno != EAGAIN && errno != EINTR)
            break;
    }
    int saved_errno = errno;
    // Without this reset, later writes on the socket would inherit the last time limit.
    struct timeval no_limit = {};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof(no_limit)) < 0)
        msg_warn("setsockopt SO_SNDTIMEO: %m");
    errno = saved_errno;
    return status;
}

// Fills in a zeroed address. A path must leave room for its terminator, so one as long as sun_path
// is already fatal.
void unix_sockaddr(struct sockaddr_un *sun, const char *path) {
    size_t len = strlen(path);

    if (len >= sizeof(sun->sun_path))
        msg_fatal("unix-domain name too long: %s", path);
    memset(sun, 0, sizeof(*sun));
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, path, len + 1);
}

// Creates the socket non-blocking, which is the state that connect_set_mode() and timed_connect()
// count on.
int connect_new_socket(int family, int type, int protocol) {
    return socket(family, type | SOCK_NONBLOCK, protocol);
}

void connect_set_mode(int sock, int block_mode) {
    // The socket's only status flag is O_NONBLOCK: what non_blocking()
    // would read back is known.
    if (block_mode == BLOCKING && fcntl(sock, F_SETFL, O_RDWR) < 0)
        msg_fatal("fcntl: set non-blocking flag %s: %m", "off");
}

// With a time limit the socket stays non-blocking until connected and gets its final mode
// afterwards; without one the mode is set first, so that a BLOCKING caller waits inside connect().
// Returns sock, or closes it and returns -1 with the errno of the failure.
int connect_socket(int sock, struct sockaddr *addr, socklen_t addr_len, int block_mode,
                   int timeout) {
    int status;

    if (timeout > 0) {
        if ((status = timed_connect(sock, addr, addr_len, timeout)) == 0)
            connect_set_mode(sock, block_mode);
    } else {
        connect_set_mode(sock, block_mode);
        // EINPROGRESS counts as success: a non-blocking caller gets a socket whose connection may
        // still be pending.
        status = (sane_connect(sock, addr, addr_len) < 0 && errno != EINPROGRESS) ? -1 : 0;
    }
    if (status < 0) {
        int saved_errno = errno;
        close(sock);
        errno = saved_errno;
        return -1;
    }
    return sock;
}

int sane_connect(int sock, struct sockaddr *addr, socklen_t addr_len) {
    if (addr->sa_family == AF_INET) {
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
            msg_warn("setsockopt SO_KEEPALIVE: %m");
    }
    return connect(sock, addr, addr_len);
}

// Starts the connect, waits until the socket is writable, then asks for the outcome. On a blocking
// socket the first step could outlast the limit.
int timed_connect(int sock, struct sockaddr *addr, socklen_t addr_len, int timeout) {
    int error;
    socklen_t error_len = sizeof(error);

    if (timeout <= 0)
        msg_panic("timed_connect: bad timeout: %d", timeout);
    if (sane_connect(sock, addr, addr_len) == 0)
        return 0;
    if (errno == EAGAIN && addr->sa_family == AF_UNIX)
        return timed_connect_unix(sock, addr, addr_len, timeout);
    if (errno != EINPROGRESS)
        return -1;
    if (write_wait(sock, timeout) < 0)
        return -1;
    // A failed connect makes the socket writable too; SO_ERROR tells the two apart, and its value
    // goes into errno as if connect() had returned it.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &error_len) < 0)
        return -1;
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

// A failure only warns, and the other buffer is still tried. TCP settles window scaling during the
// handshake, so a large size has to be set before connecting or listening.
void set_inet_windowsize(int sock, int windowsize) {
    if (windowsize <= 0)
        msg_panic("inet_windowsize: bad window size %d", windowsize);
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &windowsize, sizeof(windowsize)) < 0)
        msg_warn("setsockopt SO_SNDBUF %d: %m", windowsize);
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &windowsize, sizeof(windowsize)) < 0)
        msg_warn("setsockopt SO_RCVBUF %d: %m", windowsize);
}
