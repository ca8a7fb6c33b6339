// stream_fd.cpp - pass open descriptors over a local stream connection.
//
// One descriptor travels per call as a control message beside one data
// byte (a control message needs data to ride on).
#include "stream_fd.h"

#include "msg.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

int stream_send_fd(int fd, int sendfd) {
    const char *myname = "stream_send_fd";
    char byte = 0;
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};

    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(int))];
    } control = {};
    struct msghdr msg = {};

    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &sendfd, sizeof(int));

    // A peer that went away must not end a process that serves many
    // others: no SIGPIPE, and failure is the caller's to handle.
    ssize_t sent;
    while ((sent = sendmsg(fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR)
        ;
    if (sent != 1) {
        msg_warn("%s: send file descriptor %d: %m", myname, sendfd);
        return -1;
    }
    return 0;
}

int stream_recv_fd(int fd) {
    char byte;
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};

    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(sizeof(int))];
    } control = {};
    struct msghdr msg = {};

    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    ssize_t got;
    while ((got = recvmsg(fd, &msg, 0)) < 0 && errno == EINTR)
        ;
    if (got <= 0) {
        if (got == 0)
            errno = ECONNRESET; // the peer closed without sending one
        return -1;
    }
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    int newfd = -1;
    if (cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
        cmsg->cmsg_len == CMSG_LEN(sizeof(int)))
        memcpy(&newfd, CMSG_DATA(cmsg), sizeof(int));
    if (newfd < 0 || (msg.msg_flags & MSG_CTRUNC)) {
        if (newfd >= 0)
            close(newfd);
        errno = EBADMSG;
        return -1;
    }
    return newfd;
}
