// fsspace.cpp - free space of the file system that holds a path.
#include "fsspace.h"

#include "msg.h"

#include <sys/statvfs.h>

void fsspace(const char *path, struct fsspace *sp) {
    struct statvfs fsbuf;

    if (statvfs(path, &fsbuf) < 0)
        msg_fatal("statvfs %s: %m", path);
    sp->block_size = fsbuf.f_frsize;
    sp->block_free = fsbuf.f_bavail;
    if (msg_verbose)
        msg_info("%s: %s: block size %lu, blocks free %lu", "fsspace", path, sp->block_size,
                 sp->block_free);
}
