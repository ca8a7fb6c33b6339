// edit_file.cpp - replace a file in place under an exclusive lock.
#include "edit_file.h"

#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "warn_stat.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t edit_file_mode = 0600;

void edit_file_free(EDIT_FILE *ep) {
    myfree(ep->final_path);
    myfree(ep->tmp_path);
    myfree(ep);
}

void remove_tmp_file(const EDIT_FILE *ep) {
    if (unlink(ep->tmp_path) < 0 && errno != ENOENT)
        msg_fatal("unlink %s: %m", ep->tmp_path);
}

// Outcome of one attempt at the temporary file.
enum class attempt { ready, retry };

// While this process waited for the lock, the previous holder may have
// renamed the file into place or removed it; then the name no longer
// denotes the locked file and the attempt starts over. The name is
// inspected without following a symbolic link, and the open refused one,
// so a link planted at the temporary name is never installed.
attempt check_locked_file(const EDIT_FILE *ep, VSTREAM *fp) {
    struct stat open_st;
    struct stat path_st;

    if (myflock(vstream_fileno(fp), MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
        msg_fatal("lock %s: %m", ep->tmp_path);
    if (warn_fstat(vstream_fileno(fp), &open_st) < 0)
        msg_fatal("open %s: %m", ep->tmp_path);
    if (warn_lstat(ep->tmp_path, &path_st) < 0 || path_st.st_dev != open_st.st_dev ||
        path_st.st_ino != open_st.st_ino)
        return attempt::retry;
    // A stale file of the wrong kind or mode is replaced by a fresh one.
    if (!S_ISREG(path_st.st_mode) || path_st.st_nlink != 1 ||
        (path_st.st_mode & 07777) != edit_file_mode) {
        remove_tmp_file(ep);
        return attempt::retry;
    }
    return attempt::ready;
}

} // namespace

EDIT_FILE *edit_file_open(const char *path, int flags, mode_t mode) {
    EDIT_FILE *ep = (EDIT_FILE *)mymalloc(sizeof(*ep));
    ep->final_path = mystrdup(path);
    ep->final_mode = mode;
    ep->tmp_path = concatenate(path, EDIT_FILE_SUFFIX, (char *)nullptr);
    ep->tmp_fp = nullptr;

    for (;;) {
        VSTREAM *fp = vstream_fopen(ep->tmp_path, (flags & ~O_TRUNC) | O_NOFOLLOW, edit_file_mode);
        if (fp == nullptr) {
            int saved_errno = errno;
            edit_file_free(ep);
            errno = saved_errno;
            return nullptr;
        }
        if (check_locked_file(ep, fp) == attempt::ready) {
            if (ftruncate(vstream_fileno(fp), 0) < 0)
                msg_fatal("truncate %s: %m", ep->tmp_path);
            ep->tmp_fp = fp;
            return ep;
        }
        vstream_fclose(fp);
    }
}

int edit_file_close(EDIT_FILE *ep) {
    VSTREAM *fp = ep->tmp_fp;
    int fd = vstream_fileno(fp);

    if (vstream_fflush(fp) < 0 || fchmod(fd, ep->final_mode) < 0 || fsync(fd) < 0 ||
        rename(ep->tmp_path, ep->final_path) < 0) {
        int saved_errno = errno;
        edit_file_cleanup(ep);
        errno = saved_errno;
        return -1;
    }
    // Closing releases the lock; waiting editors then find the name moved.
    vstream_fclose(fp);
    edit_file_free(ep);
    return 0;
}

void edit_file_cleanup(EDIT_FILE *ep) {
    // Remove the name before the lock goes, so that waiting editors start
    // over on a fresh file.
    remove_tmp_file(ep);
    vstream_fclose(ep->tmp_fp);
    edit_file_free(ep);
}
