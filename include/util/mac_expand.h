// mac_expand.h - expand $name references through a lookup callback.
//
// Besides plain references (see mac_parse.h) the content of a reference
// may be "name?text" (text, itself expanded, when name has a non-empty
// value) or "name:text" (text, expanded, when name has no value or an
// empty one).
#pragma once

#include "mac_parse.h"
#include "vstring.h"

// Flags.
#define MAC_EXP_FLAG_NONE 0
#define MAC_EXP_FLAG_NESTED (1 << 0)    // expand looked-up values again
#define MAC_EXP_FLAG_NO_RESET (1 << 1)  // append to result
#define MAC_EXP_FLAG_SCAN_ONLY (1 << 2) // look up every name, write nothing

// Lookup modes.
#define MAC_EXP_MODE_PROBE 0 // the value is only tested (name before "?" or ":")
#define MAC_EXP_MODE_VALUE 1 // the value will be inserted

// Returns the value of name, or a null pointer when it has none. The text
// must stay valid until the next lookup.
typedef const char *(*MAC_EXP_LOOKUP_FN)(const char *name, int mode, void *context);

// Expands pattern into result (emptied first unless MAC_EXP_FLAG_NO_RESET)
// and NUL-terminates it. With a filter, every character of an inserted
// value that is not in the filter set becomes "_". Under
// MAC_EXP_FLAG_SCAN_ONLY every name in both branches of each conditional
// is looked up, nothing is written and result may be null. Returns status
// bits: MAC_PARSE_FAILED (syntax error, nesting deeper than 100 levels, or
// more than 100000 references handled in all; nothing is added after the
// error) and MAC_PARSE_UNDEFINED.
//
// MAC_EXP_FLAG_NESTED expands looked-up values as templates and bypasses
// the filter. Use it only where every value comes from the configuration:
// values that come from outside (addresses, host names, protocol text)
// must never be expanded with it, or a sender could reference and reveal
// other values and defeat the filter.
int mac_expand(VSTRING *result, const char *pattern, int flags, const char *filter,
               MAC_EXP_LOOKUP_FN lookup, void *context);
