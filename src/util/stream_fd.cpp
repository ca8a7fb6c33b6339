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

namespace {

// A one-byte message with room for the control data of one descriptor.
struct fd_message {
    char byte = 0;
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};

    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};

    struct msghdr msg = {};

    fd_message() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }

    fd_message(const fd_message &) = delete;
    fd_message &operator=(const fd_message &) = delete;
};

// The one descriptor that a received message carried. Every other
// descriptor in it is closed, and so is that one when the message held
// more than one or its control data was cut short: -1 and EBADMSG.
int fd_message_take(struct msghdr *msg) {
    int kept = -1;
    int count = 0;

    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
            cmsg->cmsg_len < CMSG_LEN(0))
            continue;
        size_t nfds = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < nfds; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            if (count++ == 0)
                kept = fd;
            else
                close(fd);
        }
    }
    if (count != 1 || (msg->msg_flags & MSG_CTRUNC)) {
        if (kept >= 0)
            close(kept);
        errno = EBADMSG;
        return -1;
    }
    return kept;
}

} // namespace

int stream_send_fd(int fd, int sendfd) {
    const char *myname = "stream_send_fd";
    fd_message message;

    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&message.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &sendfd, sizeof(int));

    // A peer that went away must not end a process that serves many
    // others: no SIGPIPE, and failure is the caller's to handle.
    ssize_t sent;
    while ((sent = sendmsg(fd, &message.msg, MSG_NOSIGNAL)) < 0 && errno == EINTR)
        ;
    if (sent != 1) {
        msg_warn("%s: send file descriptor %d: %m", myname, sendfd);
        return -1;
    }
    return 0;
}

int stream_recv_fd(int fd) {
    fd_message message;

    ssize_t got;
    while ((got = recvmsg(fd, &message.msg, 0)) < 0 && errno == EINTR)
        ;
    if (got <= 0) {
        if (got == 0)
            errno = ECONNRESET; // the peer closed without sending one
        return -1;
    }
    return fd_message_take(&message.msg);
}
