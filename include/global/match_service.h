// match_service.h - match a service, written "name.type", against
// patterns.
//
// A pattern is "name.type" or a bare type, after any number of "!", each
// of which flips the result. The first equal pattern decides.
#pragma once

#include "argv.h"

// A new pattern list from text split at blanks, commas, tabs and line
// ends, or from a null-terminated array. Free it with match_service_free().
ARGV *match_service_init(const char *patterns);
ARGV *match_service_init_argv(char **patterns);

// 1 when the first equal pattern (compared without regard to case) is
// positive; 0 when it is negated, when nothing matches, or for an empty
// list. A name_type without a "." and a type panics.
int match_service_match(ARGV *list, const char *name_type);

void match_service_free(ARGV *list);
