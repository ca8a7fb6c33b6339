// mymalloc.h - the one checked memory allocator.
//
// Never returns a null pointer: exhausted memory is fatal, and a program
// error (a length below 1, a null pointer, a block this allocator did not
// hand out or that was already released) is a panic. Every result is
// released with myfree(), including the shared empty string that
// mystrdup() and mystrndup() return for empty input.
#pragma once

#include <sys/types.h>

// A new block of exactly len bytes (len >= 1), every byte 0xff.
void *mymalloc(ssize_t len);

// ptr resized to len bytes (possibly moved); bytes past the old length
// are 0xff. The shared empty string counts as no block.
void *myrealloc(void *ptr, ssize_t len);

// Releases a block; the shared empty string is ignored.
void myfree(void *ptr);

// Releases the string *ptr points to, when there is one, and sets *ptr to
// null, so that the slot can be released again or refilled.
void myfree_and_null(char **ptr);

// The same for a secret: its text is wiped before its memory goes back.
void myfree_secret_and_null(char **ptr);

// A private copy of str; the shared empty string for "".
char *mystrdup(const char *str);

// A private copy of at most len bytes of str, NUL-terminated; the shared
// empty string when str starts with a NUL.
char *mystrndup(const char *str, ssize_t len);

// A new block holding a copy of len bytes (len >= 1); no terminator.
void *mymemdup(const void *ptr, ssize_t len);
