// make_dirs.cpp - create a directory path with all missing parents.
#include "make_dirs.h"

#include "msg.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char myname[] = "make_dirs";

// Creates one missing prefix. Another process may create it first; then
// it must be a directory all the same. The group is changed through a
// descriptor opened without following a link, so that a link swapped in
// after mkdir() never lets the change reach another file.
int make_one_dir(const char *prefix, int perms) {
    struct stat st;

    if (mkdir(prefix, perms) < 0 && errno != EEXIST)
        return -1;
    int fd = open(prefix, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ELOOP)
            return -1;
        // A link made by someone else: accept it as make_prefix() would,
        // but leave whatever it points to alone.
        if (warn_stat(prefix, &st) < 0)
            return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        return 0;
    }
    int status = 0;
    if (fstat(fd, &st) < 0) {
        msg_warn("%s: stat %s: %m", myname, prefix);
        status = -1;
    } else if (st.st_gid != getegid() && fchown(fd, (uid_t)-1, getegid()) < 0) {
        // A new directory gets the process's group whatever the parent's is.
        msg_warn("%s: chgrp %s: %m", myname, prefix);
        status = -1;
    }
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return status;
}

int make_prefix(const char *prefix, int perms) {
    struct stat st;

    if (warn_stat(prefix, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return make_one_dir(prefix, perms);
}

} // namespace

int make_dirs(const char *path, int perms) {
    std::string work(path);
    size_t pos = work.find_first_not_of('/');

    while (pos != std::string::npos) {
        size_t end = work.find('/', pos);
        std::string prefix = work.substr(0, end);
        if (make_prefix(prefix.c_str(), perms) < 0)
            return -1;
        pos = end == std::string::npos ? end : work.find_first_not_of('/', end);
    }
    return 0;
}
