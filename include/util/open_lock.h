// open_lock.h - open a lock file and hold an exclusive lock on it.
#pragma once

#include <sys/types.h>

struct VSTREAM;
struct VSTRING;

// safe_open() with the given flags and mode (no status, no ownership
// change), then an exclusive non-waiting lock. Returns the stream, whose
// close releases the lock, or null with errno set and the reason in why.
VSTREAM *open_lock(const char *path, int flags, mode_t mode, VSTRING *why);
