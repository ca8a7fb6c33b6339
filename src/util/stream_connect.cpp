// stream_connect.cpp - connect to the local stream and descriptor-passing
// endpoints of internal services.
//
// Local endpoints are UNIX-domain stream sockets. A connection is always
// attempted without blocking, so that an endpoint without a server fails
// at once. A server whose backlog is full refuses with EAGAIN; a blocking
// caller then waits in the kernel for room, within a bound, instead of
// hanging.
#include "connect.h"
#include "connect_private.h"
#include "msg.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int STREAM_CONNECT_DEFAULT_WAIT = 10;

int stream_connect_path(const char *myname, const char *path, int block_mode, int timeout) {
    struct sockaddr_un sun;

    unix_sockaddr(&sun, path);
    int sock = connect_new_socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        msg_fatal("%s: socket: %m", myname);
    auto *sa = reinterpret_cast<struct sockaddr *>(&sun);
    int status = connect(sock, sa, sizeof(sun));
    bool waited = status < 0 && errno == EAGAIN && block_mode == BLOCKING;
    if (waited) {
        connect_set_mode(sock, BLOCKING);
        status = connect_unix_wait(sock, sa, sizeof(sun),
                                   timeout > 0 ? timeout : STREAM_CONNECT_DEFAULT_WAIT);
    }
    if (status < 0) {
        int saved_errno = errno;
        close(sock);
        errno = saved_errno;
        return -1;
    }
    if (!waited)
        connect_set_mode(sock, block_mode);
    return sock;
}

} // namespace

int stream_connect(const char *path, int block_mode, int timeout) {
    return stream_connect_path("stream_connect", path, block_mode, timeout);
}

int stream_pass_connect(const char *path, int block_mode, int timeout) {
    return stream_connect_path("stream_pass_connect", path, block_mode, timeout);
}
