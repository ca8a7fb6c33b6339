// open_lock.cpp - open a lock file and hold an exclusive lock on it.
#include "open_lock.h"

#include "myflock.h"
#include "safe_open.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>

VSTREAM *open_lock(const char *path, int flags, mode_t mode, VSTRING *why) {
    VSTREAM *fp = safe_open(path, flags, mode, nullptr, (uid_t)-1, (gid_t)-1, why);
    if (fp == nullptr)
        return nullptr;
    // The lock lasts no longer than the open file, so the caller must keep the returned stream
    // open while it needs the lock.
    if (myflock(vstream_fileno(fp), MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) < 0) {
        // Formatting and closing can change errno, which callers use to recognize a held lock
        // (EAGAIN).
        int saved_errno = errno;
        vstring_sprintf(why, "unable to set exclusive lock: %m");
        vstream_fclose(fp);
        errno = saved_errno;
        return nullptr;
    }
    return fp;
}
