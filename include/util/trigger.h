// trigger.h - one-shot wake-up requests to a service endpoint.
//
// A trigger writes a few request bytes, whose meaning belongs to the
// receiving service, without waiting for an answer. Each function returns
// 0 when the endpoint was opened or connected and -1 when that failed; a
// failed write does not change the result (delivery is best effort).
// Nothing is logged except at verbose level and read time-outs.
#pragma once

#include <sys/types.h>

// Writes the request to the FIFO at path within timeout seconds (none
// when 0 or less). A FIFO that no process reads, and a symbolic link, are
// refused at once.
int fifo_trigger(const char *path, const char *buf, ssize_t len, int timeout);

// Writes the request and one NUL byte to the local stream endpoint at
// path. The connection stays open until the server closes it, or until
// timeout + 100 seconds have passed when timeout > 0; the caller must keep
// running the event loop for that clean-up.
int stream_trigger(const char *path, const char *buf, ssize_t len, int timeout);

// As stream_trigger(), to "host:port" over TCP, connecting within timeout
// seconds.
int inet_trigger(const char *addr, const char *buf, ssize_t len, int timeout);

// Passes to the descriptor-passing endpoint at path one end of a new
// local stream pair that holds the request and one NUL byte, connecting
// within timeout seconds: the endpoint takes descriptors only.
int pass_trigger(const char *path, const char *buf, ssize_t len, int timeout);
