// name_mask.h - configuration word lists to bit masks and back.
//
// A table is a static array of {word, bits} rows ended by a row whose name
// is null. Rows are searched first to last, so the first matching row
// wins. Parsing splits the text at any of the delimiter characters (runs
// of delimiters make no empty words).
#pragma once

#include "vstring.h"

struct NAME_MASK {
    const char *name;
    int mask;
};

struct LONG_NAME_MASK {
    const char *name;
    long mask;
};

// Options shared by parsing and printing. A word (or, when printing, a
// bit) not in the table is handled by the first of FATAL, RETURN, WARN
// and IGNORE that is set; at least one of them (or NUMBER, for printing)
// must be given, else the call panics.
#define NAME_MASK_FATAL (1 << 0)       // fatal error
#define NAME_MASK_CASELESS (1 << 1)    // parse: compare words without case
#define NAME_MASK_RETURN (1 << 2)      // warning; result 0 or null
#define NAME_MASK_COMMA_DELIM (1 << 3) // print: separate words with ","
#define NAME_MASK_PIPE_DELIM (1 << 4)  // print: separate words with "|"
#define NAME_MASK_NUMBER (1 << 5)      // "0x" hex numbers for unknown bits
#define NAME_MASK_WARN (1 << 6)        // warning; skip the word or bits
#define NAME_MASK_IGNORE (1 << 7)      // skip silently

// The separators the system's callers pass when parsing.
#define NAME_MASK_DEFAULT_DELIM ", \t\r\n"

// The OR of the bits of all words in names, or 0 under NAME_MASK_RETURN
// when a word is not in the table. context names the setting in messages.
int name_mask_delim_opt(const char *context, const NAME_MASK *table, const char *names,
                        const char *delim, int flags);
long long_name_mask_delim_opt(const char *context, const LONG_NAME_MASK *table, const char *names,
                              const char *delim, int flags);

// The words for mask, separated by a blank (or "," or "|" by the flags),
// written into buf, whose text is returned. With a null buf the text is in
// a buffer of the function's own (one per form), overwritten by its next
// such call. A null pointer only under NAME_MASK_RETURN for unknown bits.
const char *str_name_mask_opt(VSTRING *buf, const char *context, const NAME_MASK *table, int mask,
                              int flags);
const char *str_long_name_mask_opt(VSTRING *buf, const char *context, const LONG_NAME_MASK *table,
                                   long mask, int flags);
