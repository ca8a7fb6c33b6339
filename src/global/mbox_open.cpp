// mbox_open.cpp - open and lock a mailbox file for delivery.
#include "mbox_open.h"

#include "deliver_flock.h"
#include "dot_lockfile.h"
#include "fd_mode.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "safe_open.h"
#include "vstream.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// Takes the lock file when lock_style asks for one and the path is missing
// or a regular file. Returns false when the delivery must fail (status
// and reason set); held tells whether a lock file was made.
bool take_dotlock(const char *path, int lock_style, const char *def_dsn, DSN_BUF *why, bool &held) {
    struct stat st;

    held = false;
    if ((lock_style & MBOX_STYLE_DOTLOCK) == 0 || (stat(path, &st) == 0 && !S_ISREG(st.st_mode)))
        return true;
    if (dot_lockfile(path, why->reason) == 0) {
        held = true;
        return true;
    }
    if (errno == EEXIST) {
        dsb_status(why, mbox_dsn(EAGAIN, def_dsn));
        return false;
    }
    if (lock_style & MBOX_STYLE_DOTLOCK_SOFT) {
        msg_warn("%s", vstring_str(why->reason));
        return true;
    }
    dsb_status(why, mbox_dsn(errno, def_dsn));
    return false;
}

// The kernel locks of lock_style, flock kind first.
bool take_kernel_locks(int fd, int lock_style, const char *def_dsn, DSN_BUF *why, int &locked) {
    static constexpr int kinds[] = {MBOX_STYLE_FLOCK, MBOX_STYLE_FCNTL};
    static_assert(MBOX_STYLE_FLOCK == MYFLOCK_STYLE_FLOCK &&
                  MBOX_STYLE_FCNTL == MYFLOCK_STYLE_POSIX);

    for (int kind : kinds) {
        if ((lock_style & kind) == 0)
            continue;
        if (deliver_flock(fd, kind, why->reason) < 0) {
            dsb_status(why, mbox_dsn(errno, def_dsn));
            return false;
        }
        locked |= kind;
    }
    return true;
}

} // namespace

MBOX *mbox_open(const char *path, int flags, mode_t mode, struct stat *st, uid_t chown_uid,
                gid_t chown_gid, int lock_style, const char *def_dsn, DSN_BUF *why) {
    struct stat local_st;
    bool dotlock_held;
    int locked = 0;

    if (st == nullptr)
        st = &local_st;
    if (!take_dotlock(path, lock_style, def_dsn, why, dotlock_held))
        return nullptr;
    if (dotlock_held)
        locked |= MBOX_STYLE_DOTLOCK;

    VSTREAM *fp = safe_open(path, flags | O_NONBLOCK, mode, st, chown_uid, chown_gid, why->reason);
    if (fp == nullptr) {
        dsb_status(why, mbox_dsn(errno, def_dsn));
        if (dotlock_held)
            dot_unlockfile(path);
        return nullptr;
    }
    close_on_exec(vstream_fileno(fp), CLOSE_ON_EXEC);

    if (S_ISREG(st->st_mode)) {
        bool ok = take_kernel_locks(vstream_fileno(fp), lock_style, def_dsn, why, locked);
        // Another program may have replaced or removed the mailbox while
        // it was being opened and locked.
        if (ok && (fstat(vstream_fileno(fp), st) < 0 || st->st_nlink != 1)) {
            vstring_strcpy(why->reason, "target file status changed unexpectedly");
            dsb_status(why, mbox_dsn(EAGAIN, def_dsn));
            msg_warn("%s: file status changed unexpectedly", path);
            ok = false;
        }
        if (!ok) {
            if (dotlock_held)
                dot_unlockfile(path);
            vstream_fclose(fp);
            return nullptr;
        }
    }

    MBOX *mp = static_cast<MBOX *>(mymalloc(sizeof(*mp)));
    mp->path = mystrdup(path);
    mp->fp = fp;
    mp->locked = locked;
    return mp;
}

void mbox_release(MBOX *mp) {
    if (mp->locked & MBOX_STYLE_DOTLOCK)
        dot_unlockfile(mp->path);
    myfree(mp->path);
    myfree(mp);
}

const char *mbox_dsn(int err, const char *def_dsn) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ESTALE:
        return "4.2.0";
    case ENOSPC:
        return "4.3.0";
    case EDQUOT:
    case EFBIG:
        return "5.2.2";
    default:
        return def_dsn;
    }
}
