// unix_connect.cpp - connect to a UNIX-domain stream socket.
#include "connect.h"
#include "msg.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int unix_connect(const char *path, int block_mode, int timeout) {
    struct sockaddr_un sun = {};
    size_t len = strlen(path);

    if (len >= sizeof(sun.sun_path))
        msg_fatal("unix-domain name too long: %s", path);
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path, len + 1);

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    auto *sa = reinterpret_cast<struct sockaddr *>(&sun);
    int status;
    if (timeout > 0) {
        non_blocking(sock, NON_BLOCKING);
        if ((status = timed_connect(sock, sa, sizeof(sun), timeout)) == 0)
            non_blocking(sock, block_mode);
    } else {
        non_blocking(sock, block_mode);
        status = (sane_connect(sock, sa, sizeof(sun)) < 0 && errno != EINPROGRESS) ? -1 : 0;
    }
    if (status < 0) {
        int saved_errno = errno;
        close(sock);
        errno = saved_errno;
        return -1;
    }
    return sock;
}
