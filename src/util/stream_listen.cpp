// stream_listen.cpp - listening local stream endpoints.
#include "connect_private.h"
#include "listen.h"
#include "msg.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr mode_t STREAM_ENDPOINT_MODE = 0622;

} // namespace

int stream_listen(const char *path, int backlog, int block_mode) {
    const char *myname = "stream_listen";
    struct sockaddr_un sun;

    unix_sockaddr(&sun, path);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        msg_fatal("%s: socket: %m", myname);
    if (unlink(path) < 0 && errno != ENOENT)
        msg_fatal("%s: remove %s: %m", myname, path);
    // bind() creates the endpoint with the permissions that the file mode
    // creation mask allows: give it exactly the endpoint's mode, with no
    // window in which it is wider and no second lookup of the path.
    mode_t saved_mask = umask(0777 & ~STREAM_ENDPOINT_MODE);
    int status = bind(sock, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun));
    int saved_errno = errno;
    umask(saved_mask);
    if (status < 0) {
        errno = saved_errno;
        msg_fatal("%s: bind %s: %m", myname, path);
    }
    non_blocking(sock, block_mode);
    if (listen(sock, backlog) < 0)
        msg_fatal("%s: listen: %m", myname);
    return sock;
}

int stream_accept(int fd) {
    return sane_accept(fd, nullptr, nullptr);
}
