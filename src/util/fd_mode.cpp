// fd_mode.cpp - blocking mode, close-on-exec and pending bytes of a descriptor.
#include "fd_mode.h"

#include "msg.h"

#include <fcntl.h>
#include <sys/ioctl.h>

// Returns the previous mode as 0 or 1, so that a caller can restore it. The flag belongs to the
// open file, so duplicates of the descriptor change with it.
int non_blocking(int fd, int on) {
    int flags;

    if ((flags = fcntl(fd, F_GETFL, 0)) < 0)
        msg_fatal("fcntl: get flags: %m");
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0)
        msg_fatal("fcntl: set non-blocking flag %s: %m", on ? "on" : "off");
    return (flags & O_NONBLOCK) != 0;
}

// Unlike the non-blocking flag, this one belongs to the single descriptor number.
int close_on_exec(int fd, int on) {
    int flags;

    if ((flags = fcntl(fd, F_GETFD, 0)) < 0)
        msg_fatal("fcntl: get flags: %m");
    int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (wanted != flags && fcntl(fd, F_SETFD, wanted) < 0)
        msg_fatal("fcntl: set close-on-exec flag %s: %m", on ? "on" : "off");
    return (flags & FD_CLOEXEC) != 0;
}

// 0 means nothing is waiting; -1 means the query failed.
int peekfd(int fd) {
    int count;

    return ioctl(fd, FIONREAD, &count) < 0 ? -1 : count;
}
