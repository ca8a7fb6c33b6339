// dsn_util.h - enhanced status codes (RFC 3463) at the start of a reply
// text: recognising, splitting off and defaulting them.
#pragma once

#include <sys/types.h>

// Room for the longest code, "5.123.456", and its terminator.
#define DSN_SIZE 10

// One status code, NUL-terminated.
struct DSN_STAT {
    char data[DSN_SIZE];
};

// A reply text split into its status code and the remainder.
struct DSN_SPLIT {
    DSN_STAT dsn;     // the code found, or the default
    const char *text; // into the caller's text: the rest after the code
};

// The length (5 to 9) of the status code at the very start of text: class
// 2, 4 or 5, then two dot-separated runs of 1 to 3 digits, then the end
// of the text or white space. 0 when there is none.
ssize_t dsn_valid(const char *text);

// Fills OUT: dp with the code at the start of text (after white space),
// or else the code at the start of def_dsn, and the remainder after the
// code and its white space; returns dp. An invalid def_dsn is a panic.
DSN_SPLIT *dsn_split(DSN_SPLIT *dp, const char *def_dsn, const char *text);

// A new string (the caller frees it with myfree()): the code that
// dsn_split() finds, one blank and the remainder.
char *dsn_prepend(const char *def_dsn, const char *text);

// The class digit of a code: '2', '4' or '5'.
#define DSN_CLASS(dsn) ((dsn)[0])
