// escape.h - backslash escapes: reading them from configuration text, and
// making arbitrary bytes safe to display.
#pragma once

#include "vstring.h"

#include <sys/types.h>

// Copies text into result, replacing \a \b \f \n \r \t \v, \ and one to
// three octal digits (low 8 bits), and \ with any other byte by that byte;
// a backslash at the very end is dropped. Result terminated; returns it.
VSTRING *unescape(VSTRING *result, const char *text);

// Copies len bytes into result for display: printable ASCII as is (a
// backslash doubled), the seven control escapes above by letter, any other
// byte as a backslash and its decimal value (three digits when an ASCII
// digit follows). Result terminated; returns it.
VSTRING *escape(VSTRING *result, const char *data, ssize_t len);
