// off_cvt.h - file offsets as decimal text and back.
#pragma once

#include <sys/types.h>

struct VSTRING;

// The non-negative offset spelled by the decimal digits of text (an empty
// text is 0), or -1 for any other character or on overflow.
off_t off_cvt_string(const char *text);

// Writes offset as decimal text into buf and returns buf; a negative
// offset is a panic.
VSTRING *off_cvt_number(VSTRING *buf, off_t offset);
