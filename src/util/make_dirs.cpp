// make_dirs.cpp - create a directory path with all missing parents.
#include "make_dirs.h"

#include "msg.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char myname[] = "make_dirs";

// Creates one missing prefix. Another process may create it first; then
// it must be a directory all the same.
int make_one_dir(const char *prefix, int perms) {
    struct stat st;

    if (mkdir(prefix, perms) < 0 && errno != EEXIST)
        return -1;
    if (warn_stat(prefix, &st) < 0) {
        msg_warn("%s: stat %s: %m", myname, prefix);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // A new directory gets the process's group whatever the parent's is.
    if (st.st_gid != getegid() && chown(prefix, (uid_t)-1, getegid()) < 0) {
        msg_warn("%s: chgrp %s: %m", myname, prefix);
        return -1;
    }
    return 0;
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
