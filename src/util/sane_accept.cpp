// sane_accept.cpp - accept, with transient failures reported as EAGAIN.
#include "listen.h"
#include "msg.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Failures that only mean "nothing to accept now": the client went away
// before we got to it, the network hiccupped, or a signal arrived.
constexpr int accept_ok_errors[] = {
    EAGAIN,      ECONNREFUSED, ECONNRESET,  EHOSTDOWN, EHOSTUNREACH, EINTR,  ENETDOWN,
    ENETUNREACH, ENOTCONN,     EWOULDBLOCK, ENOBUFS,   ECONNABORTED, EPROTO,
};

} // namespace

// The connection comes close-on-exec and, whatever the listener's mode,
// blocking: every server marks it so, and this way it costs no calls.
int sane_accept(int sock, struct sockaddr *addr, socklen_t *addr_len) {
    int fd = accept4(sock, addr, addr_len, SOCK_CLOEXEC);

    if (fd < 0) {
        for (int err : accept_ok_errors) {
            if (errno == err) {
                errno = EAGAIN;
                break;
            }
        }
    } else if (addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
            msg_warn("setsockopt SO_KEEPALIVE: %m");
    }
    return fd;
}
