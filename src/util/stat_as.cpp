// stat_as.cpp - inspect a file with another user's effective ids.
#include "stat_as.h"

#include "set_eugid.h"
#include "warn_stat.h"

#include <unistd.h>

namespace {

// Switches the ids of the whole process around one call, so that the lookup is subject to the
// given user's permissions.
int inspect_as(int (*inspect)(const char *, struct stat *), const char *path, struct stat *st,
               uid_t euid, gid_t egid) {
    // Remembers the current ids instead of assuming root, so a caller that had already switched
    // gets its own back.
    uid_t saved_euid = geteuid();
    gid_t saved_egid = getegid();

    set_eugid(euid, egid);
    int status = inspect(path, st);
    set_eugid(saved_euid, saved_egid); // keeps errno
    return status;
}

} // namespace

int stat_as(const char *path, struct stat *st, uid_t euid, gid_t egid) {
    return inspect_as(warn_stat, path, st, euid, egid);
}

int lstat_as(const char *path, struct stat *st, uid_t euid, gid_t egid) {
    return inspect_as(warn_lstat, path, st, euid, egid);
}
