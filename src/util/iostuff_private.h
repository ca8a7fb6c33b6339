// iostuff_private.h - the single-descriptor wait under the timed I/O functions.
#pragma once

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
