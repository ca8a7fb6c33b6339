// quote_flags.h - option bits of the local-part quoting functions.
#pragma once

// Bytes of 128 and above are acceptable in a dot-string and are not
// escaped inside a quoted string.
#define QUOTE_OPT_8BIT (1 << 0)
// An "@" inside the local part does not force quoting.
#define QUOTE_OPT_BARE_AT (1 << 1)
// Append to the output string instead of emptying it first.
#define QUOTE_OPT_APPEND (1 << 2)
