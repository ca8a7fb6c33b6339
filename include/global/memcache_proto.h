// memcache_proto.h - the line layer of the memcache text protocol: request
// lines and values ended by carriage return and line feed, reply lines
// read with the line ending stripped.
//
// Each function returns 0, or -1 when the stream failed or the input did
// not have the expected form. At verbose level each logs what it wrote or
// read; with secret set, the value bytes show as "(secret)".
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

// Writes the formatted line and the line ending.
int memcache_printf(VSTREAM *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes len bytes of data and the line ending. A negative len panics.
int memcache_fwrite(VSTREAM *stream, const char *data, ssize_t len, bool secret = false);

// Reads one line of at most bound bytes (0: no bound), the carriage
// return counted and the line feed not, into buf without its ending. End
// of input or a longer line gives -1.
int memcache_get(VSTREAM *stream, VSTRING *buf, ssize_t bound);

// Reads exactly len bytes into buf (terminated), then the line ending.
// A negative len panics.
int memcache_fread(VSTREAM *stream, VSTRING *buf, ssize_t len, bool secret = false);
