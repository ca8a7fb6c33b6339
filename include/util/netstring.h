// netstring.h - netstrings (decimal length, ":", the bytes, ",") on
// streams and in memory.
//
// The stream functions never return an error: a protocol failure leaves
// through the stream's exception (vstream_longjmp()) with one of the codes
// below, to be caught by the caller's vstream_setjmp(). Use them only on a
// stream prepared with netstring_setup(). The stream's flags keep the
// cause of an I/O failure.
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

#define NETSTRING_ERR_EOF 1    // end of input, or an I/O error other than a time-out
#define NETSTRING_ERR_TIME 2   // the stream timed out
#define NETSTRING_ERR_FORMAT 3 // a non-digit in the length, or no "," after the data
#define NETSTRING_ERR_SIZE 4   // the length does not fit, or exceeds the caller's limit

// Sets the per-call time-out and gives the stream an exception buffer.
void netstring_setup(VSTREAM *stream, int timeout);

// Leaves through the stream's exception with the code.
[[noreturn]] void netstring_except(VSTREAM *stream, int code);

// Reads decimal digits up to and including ":" and returns the length
// (0 when there are no digits).
ssize_t netstring_get_length(VSTREAM *stream);

// Reads exactly len bytes into buf, then the ","; the content of buf is
// those bytes, not terminated. Memory grows as the bytes arrive, so a
// peer that announces more than it sends costs only what it sends.
VSTRING *netstring_get_data(VSTREAM *stream, VSTRING *buf, ssize_t len);

// Reads one byte, which must be ",".
void netstring_get_terminator(VSTREAM *stream);

// Reads a whole netstring into buf (not terminated). A limit of 0 means
// none; otherwise a length above limit raises NETSTRING_ERR_SIZE before
// any data is read.
VSTRING *netstring_get(VSTREAM *stream, VSTRING *buf, ssize_t limit);

// Writes one netstring; output errors surface at netstring_fflush().
void netstring_put(VSTREAM *stream, const char *data, ssize_t len);

// Writes one netstring whose data are the (const char *, ssize_t) parts,
// the list ended by a null pointer. A negative length is a panic; a short
// write raises NETSTRING_ERR_TIME or NETSTRING_ERR_EOF.
void netstring_put_multi(VSTREAM *stream, const char *data, ssize_t len, ...)
    __attribute__((sentinel));

// Flushes the stream; a failure raises NETSTRING_ERR_TIME or
// NETSTRING_ERR_EOF.
void netstring_fflush(VSTREAM *stream);

// Replaces the content of buf by (memcpy) or appends to it (memcat) the
// netstring of len bytes of data; no terminator after the ",". Returns buf.
VSTRING *netstring_memcpy(VSTRING *buf, const char *data, ssize_t len);
VSTRING *netstring_memcat(VSTRING *buf, const char *data, ssize_t len);
