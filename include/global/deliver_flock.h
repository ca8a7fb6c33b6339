// deliver_flock.h - the kernel lock on a mailbox, with retries.
#pragma once

struct VSTRING;

// Takes an exclusive, non-blocking lock of kind lock_style (MYFLOCK_STYLE_*
// of myflock.h) on fd, with up to deliver_lock_attempts attempts a random
// time around deliver_lock_delay apart. Returns 0, or -1 with errno and,
// when why is given, the reason "unable to lock for exclusive access:
// <error>" in why.
int deliver_flock(int fd, int lock_style, VSTRING *why);

// The pause between two locking attempts: a random time around
// deliver_lock_delay, with half of it as spread.
void deliver_lock_pause(void);
