// mail_flow.h - message-flow tokens: zero bytes in the one pipe that the
// master gives every service process as descriptors 3 (read end) and 4
// (write end), both non-blocking.
//
// A process that admits new mail takes a token per client; producers put
// tokens back. Running out of tokens is not an error: the caller delays.
#pragma once

#include <sys/types.h>

// Where every service process finds the pipe.
#define MAIL_FLOW_READ_FD 3
#define MAIL_FLOW_WRITE_FD 4

// Takes count (> 0) tokens: count, or -1 when the pipe runs dry or a read
// fails first (the tokens read so far stay taken). A count of 0 or less is
// a panic; a closed descriptor 4 is fatal.
ssize_t mail_flow_get(ssize_t count);

// Puts count (> 0) tokens: count, or -1 when a write fails first, as on a
// full pipe (the tokens written so far stay put). A count of 0 or less is a
// panic.
ssize_t mail_flow_put(ssize_t count);

// The number of tokens waiting, or -1 (with a warning) when that cannot be
// known.
ssize_t mail_flow_count(void);
