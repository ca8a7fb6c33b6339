// myflock.cpp - whole-file locks through record locking.
#include "myflock.h"

#include "msg.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Lock types by the shared/exclusive bits; both bits at once are no
// operation and are refused with the other improper bits.
constexpr short lock_types[] = {F_UNLCK, F_RDLCK, F_WRLCK};

} // namespace

int myflock(int fd, int lock_style, int operation) {
    int kind = operation & (MYFLOCK_SHARED | MYFLOCK_EXCLUSIVE);

    if ((operation & ~MYFLOCK_OP_BITS) != 0 || kind == (MYFLOCK_SHARED | MYFLOCK_EXCLUSIVE))
        msg_panic("myflock: improper operation type: 0x%x", operation);
    if (lock_style != MYFLOCK_STYLE_POSIX)
        msg_panic("myflock: unsupported lock style: 0x%x", lock_style);

    struct flock lock = {};
    lock.l_type = lock_types[kind];
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int request = (operation & MYFLOCK_NOWAIT) ? F_SETLK : F_SETLKW;
    int status;
    while ((status = fcntl(fd, request, &lock)) < 0 && errno == EINTR)
        sleep(1);
    if (status < 0) {
        // Platforms report a held lock as "try again" or "permission denied".
        if ((operation & MYFLOCK_NOWAIT) && (errno == EAGAIN || errno == EACCES))
            errno = EAGAIN;
        return -1;
    }
    return 0;
}
