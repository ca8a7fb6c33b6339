// rec_streamlf.h - text records over a plain stream of lines.
//
// Message text that arrives as lines rather than records reads as
// REC_TYPE_NORM (a line that ends here, newline dropped) and
// REC_TYPE_CONT (a piece of a longer line) records.
#pragma once

#include "rec_type.h"

#include <sys/types.h>

struct VSTREAM;
struct VSTRING;

// Reads up to a newline or maxlen bytes into buf: REC_TYPE_NORM at a
// newline, REC_TYPE_CONT when maxlen bytes were stored or the input ended
// after some, REC_TYPE_EOF when it ended before any.
int rec_streamlf_get(VSTREAM *stream, VSTRING *buf, int maxlen);

// Writes the data, then a newline when type is REC_TYPE_NORM. Returns
// type, or REC_TYPE_ERROR when the stream is in error.
int rec_streamlf_put(VSTREAM *stream, int type, const char *data, ssize_t len);
