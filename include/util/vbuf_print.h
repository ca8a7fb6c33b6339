// vbuf_print.h - the printf-style formatter behind strings, streams and logs.
//
// Conversions: s c d u o x X e f g p m; the flags "-", "+", " ", "#" and
// "0" in any order; width and precision as digits or "*"; the length
// modifiers hh h l ll j z t of C (any other conversion panics). An explicit
// precision of 0 prints nothing of a string; an absent one means no limit.
// Appends at the buffer's position without a terminator; stops silently
// when the buffer cannot make room (see the buffer's flags).
#pragma once

#include "vbuf.h"

#include <cstdarg>

VBUF *vbuf_print(VBUF *bp, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
