// open_as.h - open a file with another user's effective ids.
#pragma once

#include <sys/types.h>

// open(path, flags, mode) performed with effective ids euid and egid;
// the previous effective ids are restored before returning. Returns the
// descriptor or -1 with errno set.
int open_as(const char *path, int flags, mode_t mode, uid_t euid, gid_t egid);
