// myflock.h - the one whole-file locking primitive.
//
// A lock lives as long as the descriptor: closing it releases the lock.
#pragma once

// Lock styles.
#define MYFLOCK_STYLE_FLOCK 1 // BSD-style lock: not supported
#define MYFLOCK_STYLE_POSIX 2 // record lock over the whole file

// Operations (a bit set).
#define MYFLOCK_UNLOCK 0
#define MYFLOCK_SHARED 1
#define MYFLOCK_EXCLUSIVE 2
#define MYFLOCK_NOWAIT 4
#define MYFLOCK_OP_BITS (MYFLOCK_SHARED | MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT)

// Takes or releases a lock on the whole of fd, waiting unless
// MYFLOCK_NOWAIT is given; an interrupted wait is retried after one
// second. Returns 0, or -1 with errno set: EAGAIN when a non-waiting
// request finds the file locked. Undefined operation bits or an
// unsupported style are a panic.
int myflock(int fd, int lock_style, int operation);
