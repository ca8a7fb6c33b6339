// safe_open.cpp - open or create a file in a directory that others can write.
#include "safe_open.h"

#include "msg.h"
#include "sane_basename.h"
#include "vstream.h"
#include "vstring.h"
#include "warn_stat.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Closes a refused stream, keeping the refusal's errno.
VSTREAM *refuse(VSTREAM *fp, int err) {
    vstream_fclose(fp);
    errno = err;
    return nullptr;
}

// A symbolic link is trusted only when neither it nor its directory can
// be changed by anyone but the super-user.
bool is_trusted_link(const char *path, const struct stat *lstat_st) {
    struct stat dir_st;

    return lstat_st->st_uid == 0 && warn_stat(sane_dirname(nullptr, path), &dir_st) == 0 &&
           dir_st.st_uid == 0 && (dir_st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The truncation that the caller asked for is done only once the file has
// passed every check: opening with O_TRUNC would empty a file that a planted
// link points to before the link is found and refused.
VSTREAM *truncate_if_asked(const char *path, VSTREAM *fp, int flags, struct stat *fstat_st,
                           VSTRING *why) {
    if ((flags & O_TRUNC) == 0 || (flags & O_ACCMODE) == O_RDONLY || !S_ISREG(fstat_st->st_mode))
        return fp;
    if (ftruncate(vstream_fileno(fp), 0) < 0) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot truncate file: %m");
        return refuse(fp, saved_errno);
    }
    if (warn_fstat(vstream_fileno(fp), fstat_st) < 0)
        msg_fatal("%s: bad open file status: %m", path);
    return fp;
}

VSTREAM *safe_open_exist(const char *path, int flags, struct stat *fstat_st, VSTRING *why) {
    struct stat local_st;
    struct stat lstat_st;

    if (fstat_st == nullptr)
        fstat_st = &local_st;
    VSTREAM *fp = vstream_fopen(path, flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
    if (fp == nullptr) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot open file: %m");
        errno = saved_errno;
        return nullptr;
    }
    if (warn_fstat(vstream_fileno(fp), fstat_st) < 0)
        msg_fatal("%s: bad open file status: %m", path);
    // A directory first: its link count is never 1 on most file systems.
    if (S_ISDIR(fstat_st->st_mode)) {
        vstring_sprintf(why, "file is a directory");
        return refuse(fp, EISDIR);
    }
    if (fstat_st->st_nlink != 1) {
        vstring_sprintf(why, "file has %d hard links", (int)fstat_st->st_nlink);
        return refuse(fp, EPERM);
    }
    if (warn_lstat(path, &lstat_st) < 0) {
        vstring_sprintf(why, "file status changed unexpectedly: %m");
        return refuse(fp, EPERM);
    }
    if (S_ISLNK(lstat_st.st_mode)) {
        if (is_trusted_link(path, &lstat_st))
            return truncate_if_asked(path, fp, flags, fstat_st, why);
        vstring_sprintf(why, "file is a symbolic link");
        return refuse(fp, EPERM);
    }
    // The name must still denote the file that was opened.
    if (fstat_st->st_dev != lstat_st.st_dev || fstat_st->st_ino != lstat_st.st_ino ||
        fstat_st->st_nlink != lstat_st.st_nlink || fstat_st->st_mode != lstat_st.st_mode) {
        vstring_sprintf(why, "file status changed unexpectedly");
        return refuse(fp, EPERM);
    }
    return truncate_if_asked(path, fp, flags, fstat_st, why);
}

// O_CREAT|O_EXCL never follows a symbolic link, so a planted name fails.
VSTREAM *safe_open_create(const char *path, int flags, mode_t mode, struct stat *st, uid_t user,
                          gid_t group, VSTRING *why) {
    VSTREAM *fp = vstream_fopen(path, flags | O_CREAT | O_EXCL, mode);
    if (fp == nullptr) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot create file exclusively: %m");
        errno = saved_errno;
        return nullptr;
    }
    if (st != nullptr && warn_fstat(vstream_fileno(fp), st) < 0)
        msg_fatal("%s: bad open file status: %m", path);
    // Change the owner of the file that was created, not of whatever the
    // name refers to by now.
    if ((user != (uid_t)-1 || group != (gid_t)-1) && fchown(vstream_fileno(fp), user, group) < 0) {
        int saved_errno = errno;
        msg_warn("%s: cannot change file ownership: %m", path);
        errno = saved_errno;
        vstring_sprintf(why, "cannot change file ownership: %m");
        return refuse(fp, saved_errno);
    }
    return fp;
}

} // namespace

VSTREAM *safe_open(const char *path, int flags, mode_t mode, struct stat *st, uid_t user,
                   gid_t group, VSTRING *why) {
    switch (flags & (O_CREAT | O_EXCL)) {
    case 0:
        return safe_open_exist(path, flags, st, why);
    case O_CREAT | O_EXCL:
        return safe_open_create(path, flags, mode, st, user, group, why);
    case O_CREAT: {
        VSTREAM *fp = safe_open_exist(path, flags, st, why);
        if (fp == nullptr && errno == ENOENT) {
            fp = safe_open_create(path, flags, mode, st, user, group, why);
            // Another process created the file in between: use that one.
            if (fp == nullptr && errno == EEXIST)
                fp = safe_open_exist(path, flags, st, why);
        }
        return fp;
    }
    default:
        msg_panic("safe_open: O_EXCL flag without O_CREAT flag");
    }
}
