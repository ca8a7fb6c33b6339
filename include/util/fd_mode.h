// fd_mode.h - per-descriptor modes: blocking, close-on-exec, and the
// number of bytes waiting to be read.
//
// The non-blocking and close-on-exec flags of a descriptor are changed
// only through these functions. A failure to read or change a flag is
// fatal.
#pragma once

// Blocking mode argument of non_blocking() and of every connect and
// listen function.
#define BLOCKING 0
#define NON_BLOCKING 1

// Close-on-exec argument of close_on_exec().
#define PASS_ON_EXEC 0
#define CLOSE_ON_EXEC 1

// Sets (on != 0) or clears the non-blocking flag of fd; returns the
// previous setting (0 or 1).
int non_blocking(int fd, int on);

// Sets (on != 0) or clears the close-on-exec flag of fd; returns the
// previous setting (0 or 1).
int close_on_exec(int fd, int on);

// The number of bytes that can be read from fd without blocking, or -1
// and errno.
int peekfd(int fd);
