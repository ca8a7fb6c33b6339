// mac_parse.h - split a text into literal pieces and $name references.
//
// Syntax: "$$" is one literal dollar sign; "$name" names the longest run
// of ASCII letters, digits and underscores; "${...}" and "$(...)" name
// everything up to the matching closing bracket of the same kind (only
// brackets of that kind nest). A "$" followed by anything else, or at the
// end, is an empty name and an error.
#pragma once

#include "vstring.h"

// Piece types handed to the action.
#define MAC_PARSE_TEXT 1 // literal text
#define MAC_PARSE_REF 2  // the content of one reference, without brackets

// Status bits, ORed together by actions, mac_parse() and mac_expand().
#define MAC_PARSE_OK 0
#define MAC_PARSE_FAILED (1 << 0)    // syntax or nesting error (warning logged)
#define MAC_PARSE_UNDEFINED (1 << 1) // a plain reference had no value

// Called for each piece, NUL-terminated in buf. buf belongs to mac_parse();
// the action may read and overwrite it during the call. Returns status bits.
typedef int (*MAC_PARSE_FN)(int type, VSTRING *buf, void *context);

// Hands each piece of value to action, in order. A syntax error logs a
// warning and stops the walk. Returns the OR of the actions' status bits
// and of the parser's own errors; an empty text makes no call.
int mac_parse(const char *value, MAC_PARSE_FN action, void *context);
