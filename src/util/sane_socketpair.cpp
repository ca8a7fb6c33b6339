// sane_socketpair.cpp - connected descriptor pairs.
#include "sane_socketpair.h"

#include "msg.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

// Only EINTR is retried, once a second and without limit; other errors return -1 at once.
int sane_socketpair(int domain, int type, int protocol, int result[2]) {
    int ret;

    while ((ret = socketpair(domain, type, protocol, result)) < 0 && errno == EINTR) {
        msg_warn("socketpair: %m (trying again)");
        sleep(1);
    }
    return ret;
}

// Unlike the ends of pipe(), both descriptors can be read and written.
int duplex_pipe(int fds[2]) {
    return sane_socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
}
