// quote_822_local.h - the local part of an address in message header form,
// and back to internal form.
#pragma once

#include "quote_flags.h"
#include "vstring.h"

// Writes mbox (internal form) into dst as a header address. A leading
// source route ("@a,@b:") is kept unchanged; the local part after it (up
// to the last "@") stays as it is when it is a dot-atom and becomes a
// quoted string otherwise, with CR, the double quote and the backslash
// escaped (and 8-bit bytes unless QUOTE_OPT_8BIT). A line feed is NOT
// escaped: header folding may legitimately put one inside a quoted string.
// Callers that write envelope lines must refuse or strip CR and LF
// themselves. Returns dst, NUL-terminated.
VSTRING *quote_822_local_flags(VSTRING *dst, const char *mbox, int flags);

// Writes mbox (header form) into dst in internal form: a source route is
// kept, every double quote of the local part is dropped, a backslash is
// dropped and the character after it kept. Quotes need not balance.
// Returns dst, NUL-terminated.
VSTRING *unquote_822_local(VSTRING *dst, const char *mbox);
