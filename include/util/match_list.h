// match_list.h - ordered lists of host, address or string patterns.
//
// A list is parsed once from a configuration value and then tested many
// times. Patterns are separated by blanks, commas, tabs and line ends; a
// leading "!" negates one ("!!" cancels out); "/file" includes the
// patterns of a file, one or more per line (lines starting with "#" are
// skipped), each with the polarity of the file name (a file that cannot be
// opened is no error here: every test that reaches it fails with a table
// lookup problem, in commands too); "type:name" names a lookup table,
// opened read-only with DICT_FLAG_LOCK and DICT_FLAG_FOLD_FIX and
// registered so that lists naming the same table share it (the tables
// stay registered after match_list_free()). A "#" inside a value ends the
// list there, with a warning. IPv6 addresses and networks must be written
// in brackets, else they are taken as table names.
//
// Each list has one or more match operators; a test gives each operator
// its own subject and the first pattern that any operator matches decides.
#pragma once

#include "argv.h"

struct MATCH_LIST;

// Compares subject with one pattern (without its "!"): 1 on a match, else
// 0; on a failure it sets list->error and returns 0 (or ends the process).
typedef int (*MATCH_OPERATOR_FN)(MATCH_LIST *list, const char *subject, const char *pattern);

struct MATCH_LIST {
    int flags;                     // MATCH_FLAG_*
    ARGV *patterns;                // parsed patterns, each with its "!" prefix
    int match_count;               // number of match operators
    MATCH_OPERATOR_FN *match_func; // the operators, in creation order
    const char **match_args;       // subjects of the current test, one per operator
    int error;                     // 0, or the DICT_ERR_* of the failed test
};

// A plain domain pattern also matches its subdomains.
#define MATCH_FLAG_IMPLICIT_PARENT (1 << 0)
// A table lookup or pattern error is a warning and sets `error`, instead
// of ending the process.
#define MATCH_FLAG_ERROR_RETURN (1 << 1)
#define MATCH_FLAG_NONE 0
#define MATCH_FLAG_ALL (MATCH_FLAG_IMPLICIT_PARENT | MATCH_FLAG_ERROR_RETURN)

// Pattern files include each other at most this deep; deeper nesting (a
// file that includes itself) is fatal.
#define MATCH_LIST_MAX_FILE_DEPTH 10

// A new list from the pattern text, with match_count operators (of type
// MATCH_OPERATOR_FN) following. Other flag bits are a panic. Free it with
// match_list_free().
MATCH_LIST *match_list_init(int flags, const char *patterns, int match_count, ...);

// Tests the list with match_count subjects (const char *), one per
// operator in creation order. Returns 1 when the first matching pattern is
// positive; 0 when it is negated, when nothing matches, or on an error
// (list->error then is non-zero and the test ended at the failing
// pattern).
int match_list_match(MATCH_LIST *list, ...);

void match_list_free(MATCH_LIST *list);

// Strings: a table lookup, or equality without regard to case.
int match_string(MATCH_LIST *list, const char *string, const char *pattern);
// Host and domain names: a table lookup (parent domains too, in
// fixed-string tables), equality without regard to case, or a parent
// domain (".example.com", or "example.com" under
// MATCH_FLAG_IMPLICIT_PARENT).
int match_hostname(MATCH_LIST *list, const char *name, const char *pattern);
// Printable IPv4 and IPv6 addresses: a table lookup, equality, "[addr]",
// or a network "net/prefix" ("[net]/prefix" for IPv6).
int match_hostaddr(MATCH_LIST *list, const char *addr, const char *pattern);
