// open_as.cpp - open a file with another user's effective ids.
#include "open_as.h"

#include "set_eugid.h"

#include <fcntl.h>
#include <unistd.h>

int open_as(const char *path, int flags, mode_t mode, uid_t euid, gid_t egid) {
    uid_t saved_euid = geteuid();
    gid_t saved_egid = getegid();

    set_eugid(euid, egid);
    int fd = open(path, flags, mode);
    set_eugid(saved_euid, saved_egid); // keeps errno
    return fd;
}
