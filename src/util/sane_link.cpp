// sane_link.cpp - hard link that sees through spurious errors.
#include "sane_link.h"

#include "msg.h"
#include "warn_stat.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

int sane_link(const char *from, const char *to) {
    struct stat from_st;
    struct stat to_st;

    if (link(from, to) >= 0)
        return 0;
    int saved_errno = errno;
    // A lost reply to a link that happened shows as "file exists".
    if (warn_lstat(from, &from_st) >= 0 && warn_lstat(to, &to_st) >= 0 &&
        from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino) {
        msg_info("%s(%s,%s): worked around spurious NFS error", "sane_link", from, to);
        return 0;
    }
    errno = saved_errno;
    return -1;
}
