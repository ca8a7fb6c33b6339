// safe_ultostr.h - unsigned numbers as text in bases 2 to 52.
//
// The digits are "0123456789", then the upper-case and then the lower-case
// consonants (no vowels, so no words): base 52 uses all of them, base 51
// all but the last, "z". Queue ids are built from these texts.
#pragma once

struct VSTRING;

// Writes value in base into buf, left-padded with padchar to at least
// padlen characters (0 with padlen 0 is the empty text), and returns buf's
// text. A base outside 2..52 is a panic.
char *safe_ultostr(VSTRING *buf, unsigned long value, int base, int padlen, int padchar);

// Converts the digits of base at the start of text (after leading white
// space) up to the first character that is not one. Stores the stop
// position in OUT: *end when end is not null, and sets errno: 0 after a
// conversion and for an empty text, EINVAL when text holds no digit of
// base, ERANGE on overflow (the result is then the largest unsigned long,
// the remaining digits skipped). A base outside 2..52 is a panic.
unsigned long safe_strtoul(const char *text, char **end, int base);
