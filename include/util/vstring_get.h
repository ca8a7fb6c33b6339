// vstring_get.h - reading one record from a stream into a string.
//
// Each reader empties the string, reads up to and including a record
// terminator (newline or NUL) or end of input, and returns how the record
// ended: the terminator, else the last byte stored (0..255), or -1 when
// nothing was read because input ended or failed (see the stream's flags).
// The bounded readers store at most bound bytes (bound < 1 is a panic).
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

// Up to and including a newline; the newline is stored. Terminated.
int vstring_get(VSTRING *vp, VSTREAM *fp);

// Up to a newline, which is consumed but not stored; returns '\n' when a
// newline ended the record. Terminated.
int vstring_get_nonl(VSTRING *vp, VSTREAM *fp);

// Up to a NUL, which is consumed but not stored; returns 0 when a NUL
// ended the record. Terminated.
int vstring_get_null(VSTRING *vp, VSTREAM *fp);

// As vstring_get(), storing at most bound bytes, the newline included; the
// rest of a longer line stays in the stream.
int vstring_get_bound(VSTRING *vp, VSTREAM *fp, ssize_t bound);

// As vstring_get_nonl() and vstring_get_null(), storing at most bound
// bytes. After exactly bound bytes the terminator is left in the stream,
// to be returned by the next call as an empty record.
int vstring_get_nonl_bound(VSTRING *vp, VSTREAM *fp, ssize_t bound);
int vstring_get_null_bound(VSTRING *vp, VSTREAM *fp, ssize_t bound);
