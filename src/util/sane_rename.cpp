// sane_rename.cpp - rename that sees through spurious errors.
#include "sane_rename.h"

#include "msg.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

int sane_rename(const char *from, const char *to) {
    struct stat st;

    if (rename(from, to) >= 0)
        return 0;
    int saved_errno = errno;
    // A network file system may lose the reply to a rename that happened
    // and report the retransmission's failure instead.
    if (warn_lstat(from, &st) < 0 && errno == ENOENT && warn_lstat(to, &st) >= 0) {
        msg_info("%s(%s,%s): worked around spurious NFS error", "sane_rename", from, to);
        return 0;
    }
    errno = saved_errno;
    return -1;
}
