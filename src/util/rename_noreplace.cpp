// rename_noreplace.cpp - rename that never replaces an existing file.
#include "rename_noreplace.h"

#include "msg.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A hard link refuses an existing target just as RENAME_NOREPLACE does;
// the old name goes once the new one is there.
int link_then_unlink(const char *from, const char *to) {
    if (link(from, to) < 0)
        return -1;
    if (unlink(from) < 0) {
        int saved_errno = errno;
        (void)unlink(to);
        errno = saved_errno;
        return -1;
    }
    return 0;
}

} // namespace

int rename_noreplace(const char *from, const char *to) {
    struct stat st;

    int ret = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (ret < 0 && (errno == EINVAL || errno == ENOSYS))
        ret = link_then_unlink(from, to);
    if (ret >= 0)
        return 0;
    int saved_errno = errno;
    if (warn_lstat(from, &st) < 0 && errno == ENOENT && warn_lstat(to, &st) >= 0) {
        msg_info("%s(%s,%s): worked around spurious NFS error", "rename_noreplace", from, to);
        return 0;
    }
    errno = saved_errno;
    return -1;
}
