// base64_code.h - the standard base64 alphabet with "=" padding, no line
// breaks.
#pragma once

#include "vstring.h"

#include <sys/types.h>

// Replaces the content of result by the base64 text of len bytes of in;
// terminated. Returns result.
VSTRING *base64_encode(VSTRING *result, const char *in, ssize_t len);

// Replaces the content of result by the bytes that len characters of in
// decode to (terminated; the content length is exact, NULs included).
// Decoding stops at the first "=". Returns result, or null when len is not
// a multiple of 4 or a character outside the alphabet is met.
VSTRING *base64_decode(VSTRING *result, const char *in, ssize_t len);
