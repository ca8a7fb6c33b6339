// stat_as.h - inspect a file with another user's effective ids.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// warn_stat() (or warn_lstat(), which does not follow a symbolic link)
// performed with effective ids euid and egid; the previous effective ids
// are restored before returning. Returns 0 or -1 with errno set.
int stat_as(const char *path, struct stat *st, uid_t euid, gid_t egid);
int lstat_as(const char *path, struct stat *st, uid_t euid, gid_t egid);
