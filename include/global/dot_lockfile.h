// dot_lockfile.h - mailbox lock files: the mailbox path with ".lock"
// appended, created exclusively.
#pragma once

struct VSTRING;

// Creates path.lock, with up to deliver_lock_attempts attempts a random
// time around deliver_lock_delay apart; a lock file whose status changed
// more than stale_lock_time seconds ago is removed first. Returns 0, or -1
// with errno (EEXIST when the lock file is still held after the last
// attempt) and, when why is given, the reason "unable to create lock file
// <name>: <error>" in why.
int dot_lockfile(const char *path, VSTRING *why);

// Removes path.lock; errno is unchanged.
void dot_unlockfile(const char *path);
