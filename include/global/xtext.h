// xtext.h - the xtext encoding of ESMTP parameter values.
#pragma once

#include "vstring.h"

// Encodes text into result (replacing, or appending with the _append
// form): "+", bytes outside "!" to "~" and bytes in special (may be "")
// become "+XX" with upper-case hexadecimal digits. Returns result,
// terminated.
VSTRING *xtext_quote(VSTRING *result, const char *text, const char *special);
VSTRING *xtext_quote_append(VSTRING *result, const char *text, const char *special);

// Decodes text into result ("+" and two hexadecimal digits of either case
// become that byte). Returns result, terminated, or null when a "+" is
// not followed by two hexadecimal digits.
VSTRING *xtext_unquote(VSTRING *result, const char *text);
