// ip_match.h - IPv4 octet patterns such as 127.0.0.[2;4..6].
//
// A pattern is four octet fields separated by "."; a field is a decimal
// number 0..255 or "[" one or more numbers or ranges "low..high"
// separated by ";" "]". The whole pattern may be enclosed in brackets.
// Patterns compile to a byte code that ip_match_execute() runs.
#pragma once

#include "vstring.h"

// Compiles pattern (modified in place) into byte_codes. Returns null on
// success, else the error text, which replaces the content of byte_codes
// and ends with the position " at \"consumed>token<rest\"" where one is
// known.
char *ip_match_parse(VSTRING *byte_codes, char *pattern);

// A copy of the byte code in byte_codes; the caller frees it with myfree().
char *ip_match_save(const VSTRING *byte_codes);

// 1 when the four address bytes (network order) match the byte code, else
// 0. Malformed byte code panics.
int ip_match_execute(const char *byte_codes, const char *addr_bytes);

// The pattern text of a byte code, written into printable; a diagnostic aid.
char *ip_match_dump(VSTRING *printable, const char *byte_codes);
