// quote_821_local.h - the local part of an address in SMTP command form.
#pragma once

#include "quote_flags.h"
#include "vstring.h"

// Writes addr (internal form) into dst as an SMTP address: the local part
// (up to the last "@") stays as it is when it is a dot-string, and becomes
// a quoted string otherwise, with CR, LF, the double quote and the
// backslash escaped (and 8-bit bytes unless QUOTE_OPT_8BIT). The domain is
// copied unchanged. Returns dst, NUL-terminated.
VSTRING *quote_821_local_flags(VSTRING *dst, const char *addr, int flags);
