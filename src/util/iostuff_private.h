// iostuff_private.h - the single-descriptor wait under the timed I/O functions.
#pragma once

#include <sys/types.h>

// Polls fd for the given poll events for at most timeout_ms milliseconds
// (< 0: no limit, 0: test only). An interrupted poll resumes with the time
// that remains. 1 when an event (readiness, hang-up, error) was reported,
// 0 when the time passed first. A poll failure or an event for an invalid
// descriptor is fatal.
int iostuff_poll_wait(int fd, short events, long long timeout_ms);

// Milliseconds on the monotonic clock.
long long iostuff_now_ms();

// Seconds to milliseconds for the wait above; negative stays "no limit".
inline long long iostuff_sec_to_ms(int timeout_sec) {
    return timeout_sec < 0 ? -1 : timeout_sec * 1000LL;
}

// One attempt at a socket write that never waits, whatever the
// descriptor's blocking mode. True when its outcome is final: *result
// holds the bytes written, or -1 with errno for a failure that waiting
// would not mend. False when the caller is to wait and write the ordinary
// way (no room, an interrupt, no socket): errno is then as it was before,
// since callers report errno after an exchange that failed later on. A
// write mostly finds room, so trying first saves the wait; a read mostly
// waits for the peer's answer, where an attempt would only add a call, so
// reads wait first.
bool iostuff_write_first(int fd, const void *buf, size_t len, ssize_t *result);

// One read or write through io, shared by timed_read() and timed_write():
// with timeout > 0, a write (write_first) is first attempted as
// iostuff_write_first() does, so that a ready socket costs no wait; when it is not
// ready, wait with wait_fn (a time-out returns -1 with ETIMEDOUT); retry
// an interrupted call; an EAGAIN after a successful wait logs the two
// warnings, pauses a second and starts over. Otherwise the result of io,
// errno kept.
ssize_t iostuff_timed_io(int fd, int timeout, int (*wait_fn)(int fd, int timeout),
                         ssize_t (*io)(int fd, void *buf, size_t len), bool write_first, void *buf,
                         size_t len, const char *again_warning, const char *pause_warning);
