// fsync_dir.cpp - make directory entries durable.
#include "fsync_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int fsync_dir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int ret = fsync(fd);
    // close() may change errno, and the caller needs the one from fsync().
    int saved_errno = errno;
    (void)close(fd);
    errno = saved_errno;
    return ret;
}

int fsync_parent_dir(const char *path) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return fsync_dir(".");
    // For "/a" the part before the slash is empty, and open() rejects an empty path.
    if (slash == path)
        return fsync_dir("/");
    // "a/b/c" gives "a/b".
    return fsync_dir(std::string(path, slash - path).c_str());
}
