// quote_local_private.h - what the SMTP and header quoting of local parts
// share.
#pragma once

#include "vstring.h"

// Whether the local part [start, end) must be written as a quoted string
// (the dot-string rules of both forms are the same).
bool quote_local_needs_quotes(const char *start, const char *end, int flags);

// Appends [start, end) to dst as a quoted string: a backslash before CR,
// the double quote, the backslash, 8-bit bytes unless QUOTE_OPT_8BIT, and
// LF when escape_newline is set.
void quote_local_append(VSTRING *dst, const char *start, const char *end, int flags,
                        bool escape_newline);
