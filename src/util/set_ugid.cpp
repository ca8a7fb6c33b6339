// set_ugid.cpp - drop privileges permanently.
#include "set_ugid.h"

#include "msg.h"

#include <cerrno>
#include <grp.h>
#include <unistd.h>

void set_ugid(uid_t uid, gid_t gid) {
    int saved_errno = errno;

    // setgid() and setgroups() need the super-user's effective id, which an
    // earlier set_eugid() may have given away.
    if (geteuid() != 0 && seteuid(0) < 0)
        msg_fatal("seteuid(0): %m");
    if (setgid(gid) < 0)
        msg_fatal("setgid(%ld): %m", (long)gid);
    if (setgroups(1, &gid) < 0)
        msg_fatal("setgroups(1, &%ld): %m", (long)gid);
    if (setuid(uid) < 0)
        msg_fatal("setuid(%ld): %m", (long)uid);
    if (msg_verbose > 1)
        msg_info("setugid: uid %ld gid %ld", (long)uid, (long)gid);
    errno = saved_errno;
}
