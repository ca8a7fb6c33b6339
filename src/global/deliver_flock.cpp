// deliver_flock.cpp - the kernel lock on a mailbox, with retries.
#include "deliver_flock.h"

#include "doze.h"
#include "mail_params.h"
#include "myflock.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>

void deliver_lock_pause(void) {
    // Converts seconds to microseconds: a delay of 1 gives 1000000, with a variation of 500000.
    unsigned delay_usec = static_cast<unsigned>(var_flock_delay) * 1000000U;
    rand_sleep(delay_usec, delay_usec / 2);
}

int deliver_flock(int fd, int lock_style, VSTRING *why) {
    for (int attempt = 1;; attempt++) {
        if (myflock(fd, lock_style, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) == 0)
            return 0;
        // Checked after the attempt, so there is at least one try and no pause after the last: 3
        // tries make 2 pauses.
        if (attempt >= var_flock_tries)
            break;
        deliver_lock_pause();
    }
    // Formatting the message may change errno, which the caller gets back as the lock left it.
    int saved_errno = errno;
    if (why != nullptr)
        vstring_sprintf(why, "unable to lock for exclusive access: %s", strerror(saved_errno));
    errno = saved_errno;
    return -1;
}
