// set_eugid.cpp - switch the effective ids, keeping a way back.
#include "set_eugid.h"

#include "msg.h"

#include <cerrno>
#include <grp.h>
#include <unistd.h>

void set_eugid(uid_t euid, gid_t egid) {
    int saved_errno = errno;

    // Changing groups needs the super-user's effective id; the saved user
    // id still holds it, because only effective ids are ever changed here.
    if (geteuid() != 0 && seteuid(0) < 0)
        msg_fatal("set_eugid: seteuid(0): %m");
    if (setegid(egid) < 0)
        msg_fatal("set_eugid: setegid(%ld): %m", (long)egid);
    if (setgroups(1, &egid) < 0)
        msg_fatal("set_eugid: setgroups(%ld): %m", (long)egid);
    if (euid != 0 && seteuid(euid) < 0)
        msg_fatal("set_eugid: seteuid(%ld): %m", (long)euid);
    if (msg_verbose)
        msg_info("set_eugid: euid %ld egid %ld", (long)euid, (long)egid);
    errno = saved_errno;
}
