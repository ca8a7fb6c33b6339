// hex_quote.h - percent-hex quoting of text for line protocols.
#pragma once

#include "vstring.h"

// Replaces the content of result by a copy of text in which "%", white
// space and every byte that is not printable ASCII is written as "%XX"
// (upper-case hex). Terminated; returns result.
VSTRING *hex_quote(VSTRING *result, const char *text);

// The inverse: "%" and two hex digits (either case) become that byte.
// Terminated; returns result, or null when a "%" is not followed by two
// hex digits.
VSTRING *hex_unquote(VSTRING *result, const char *text);
