// iostuff.h - timed I/O and readiness tests on one descriptor.
//
// A time-out is reported the same way everywhere: -1 with errno
// ETIMEDOUT, nothing logged. A poll failure other than an interruption,
// or a poll event for an invalid descriptor, is fatal. An interrupted wait
// resumes with the time that remains.
#pragma once

#include <sys/types.h>

// Waits until fd is readable (or at end of input, or in error): 0, or -1
// with ETIMEDOUT. timeout < 0 waits without limit, 0 only tests.
int read_wait(int fd, int timeout);

// Waits until fd can take output (or is in error): 0, or -1 with ETIMEDOUT.
int write_wait(int fd, int timeout);

// 1 when input (or end of input) is waiting on fd right now, else 0.
int readable(int fd);

// One read of at most len bytes, waiting first when timeout > 0: the byte
// count, 0 at end of input, or -1 with errno (ETIMEDOUT on time-out).
// Interrupted reads are retried. context is ignored (stream I/O type).
ssize_t timed_read(int fd, void *buf, size_t len, int timeout, void *context);

// One write call, waiting first when timeout > 0: the byte count written,
// or -1 with errno (ETIMEDOUT on time-out; EAGAIN on a full non-blocking
// descriptor without time-out).
ssize_t timed_write(int fd, void *buf, size_t len, int timeout, void *context);

// Writes all len bytes within one overall budget of timeout seconds (none
// when timeout <= 0): len, 0 when len <= 0, or -1 with errno (ETIMEDOUT
// when the budget is used up).
ssize_t write_buf(int fd, const char *buf, ssize_t len, int timeout);
