// readlline.h - logical lines of configuration and table files.
//
// Blank lines and lines whose first non-blank byte is "#" are skipped; a
// line that starts with white space continues the logical line before it
// (joined without the newline, its leading white space kept). Text that
// continues nothing (an indented first line) is warned about and dropped.
#pragma once

#include "vstream.h"
#include "vstring.h"

// Reads the next logical line into buf (terminated) and returns buf, or
// null at end of input. When lineno is not null it is incremented for
// every newline read, skipped lines included.
VSTRING *readlline(VSTRING *buf, VSTREAM *fp, int *lineno);
