// argv.h - null-terminated vectors of owned strings, and splitting text
// into them.
//
// Every entry is a private copy owned by the vector; the slot after the
// last entry holds a null pointer after every operation here. Broken
// caller contracts (bad lengths or positions) are panics; memory
// exhaustion is fatal in the allocator.
#pragma once

#include <sys/types.h>

struct ARGV {
    ssize_t len;  // capacity: string slots (the array has len + 1 slots)
    ssize_t argc; // entries in use
    char **argv;  // the entries, then a null pointer
};

// A new empty, terminated vector with capacity of at least 2.
// The caller frees it with argv_free().
ARGV *argv_alloc(ssize_t len);

// Frees every entry, the array and the vector; returns a null pointer.
ARGV *argv_free(ARGV *argvp);

// Appends a copy of each string of the list ended by a null pointer.
void argv_add(ARGV *argvp, ...) __attribute__((sentinel));

// Appends copies of (const char *string, ssize_t length) pairs, the list
// ended by a null pointer; each copy takes at most length bytes and stops
// at a NUL. A negative length is a panic.
void argv_addn(ARGV *argvp, ...) __attribute__((sentinel));

// Stores the null pointer after the last entry.
void argv_terminate(ARGV *argvp);

// Frees the entries from position len on when len < argc; a negative
// len is a panic.
void argv_truncate(ARGV *argvp, ssize_t len);

// Inserts a copy of arg at position where (0 to argc inclusive).
void argv_insert_one(ARGV *argvp, ssize_t where, const char *arg);

// Replaces the entry at position where (0 to argc - 1) by a copy of arg.
void argv_replace_one(ARGV *argvp, ssize_t where, const char *arg);

// A new vector of the tokens of string: maximal runs of bytes not in
// delim (empty fields never appear). The string itself is not changed.
ARGV *argv_split(const char *string, const char *delim);

// As argv_split(), appending to argvp; returns argvp.
ARGV *argv_split_append(ARGV *argvp, const char *string, const char *delim);

// At most count entries: count - 1 tokens, then the non-empty rest of the
// string (after skipping delimiters) taken whole. count < 1 is a panic.
ARGV *argv_split_count(const char *string, const char *delim, ssize_t count);
