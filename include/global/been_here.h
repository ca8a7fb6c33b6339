// been_here.h - a bounded filter that tells whether a string was seen.
//
// The creator frees the filter with been_here_free().
#pragma once

#include "htable.h"

struct BH_TABLE {
    int limit;     // most strings remembered; 0 or less: no limit
    int flags;     // BH_OPT_*
    HTABLE *table; // remembered strings, null values
};

// Strings are folded to lower case before they are remembered or looked up.
#define BH_OPT_FOLD (1 << 0)

BH_TABLE *been_here_init(int limit, int flags);
void been_here_free(BH_TABLE *dup_filter);

// 1 when string was remembered before, else 0. A new string is remembered
// while the filter has room, so once it is full new strings keep being
// reported as not seen.
int been_here_fixed(BH_TABLE *dup_filter, const char *string);

// been_here_fixed() of the text that fmt and its arguments make
// (vbuf_print() directives).
int been_here(BH_TABLE *dup_filter, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The same tests without ever remembering the string.
int been_here_check_fixed(BH_TABLE *dup_filter, const char *string);
int been_here_check(BH_TABLE *dup_filter, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
