// stringops.h - small string helpers: ASCII character classes, in-place
// case folding and byte replacement, tokenising and splitting in place,
// path tails, case-insensitive comparison and concatenation.
//
// Character classes are ASCII only: a byte of 128 or more is never a
// digit, letter, space or printable byte, and is never folded. White space
// is blank, tab, newline, vertical tab, form feed and carriage return.
#pragma once

#include <sys/types.h>

// ASCII class tests on single bytes (any int; values >= 128 are false).
inline bool ascii_isdigit(int ch) {
    return ch >= '0' && ch <= '9';
}

inline bool ascii_isupper(int ch) {
    return ch >= 'A' && ch <= 'Z';
}

inline bool ascii_islower(int ch) {
    return ch >= 'a' && ch <= 'z';
}

inline bool ascii_isalpha(int ch) {
    return ascii_isupper(ch) || ascii_islower(ch);
}

inline bool ascii_isalnum(int ch) {
    return ascii_isalpha(ch) || ascii_isdigit(ch);
}

inline bool ascii_isspace(int ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

inline bool ascii_isprint(int ch) {
    return ch >= ' ' && ch <= '~';
}

inline bool ascii_isxdigit(int ch) {
    return ascii_isdigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

inline int ascii_tolower(int ch) {
    return ascii_isupper(ch) ? ch - 'A' + 'a' : ch;
}

inline int ascii_toupper(int ch) {
    return ascii_islower(ch) ? ch - 'a' + 'A' : ch;
}

// 1 when the string is non-empty and every byte is in the class, else 0.
int alldig(const char *string);
int allprint(const char *string);
int allspace(const char *string);
int allascii(const char *string);

// In-place rewriting; each returns its string argument.
char *lowercase(char *string);
char *uppercase(char *string);
// Every byte that is not printable ASCII becomes replacement.
char *printable(char *string, int replacement);
// Every byte that occurs in bad becomes replacement.
char *neuter(char *string, const char *bad, int replacement);
// Every byte of original becomes the byte at the same position of
// replacement (which must be at least as long).
char *translit(char *string, const char *original, const char *replacement);

// A pointer just past the last non-white-space byte among the first len
// bytes (len 0: the whole string); the start for all-blank text.
char *trimblanks(char *string, ssize_t len);

// At the first (split_at) or last (split_at_right) delim writes a NUL and
// returns the text after it; null and no change when delim is absent.
char *split_at(char *string, int delim);
char *split_at_right(char *string, int delim);

// Skips separators at *src; returns the next token, NUL-terminated in
// place, and moves *src past it; null at the end of the string.
char *mystrtok(char **src, const char *sep);

// Parses "name = value" in place. On success sets OUT: name and value and
// returns null; otherwise returns a static error text.
const char *split_nameval(char *buf, char **name, char **value);

// A pointer into path after its last "/", or path itself.
char *vantrel_basename(const char *path);

// Case-insensitive comparison (ASCII folding): the difference of the first
// differing folded bytes, or 0. The bounded form stops after len bytes.
int fix_strcasecmp(const char *s1, const char *s2);
int fix_strncasecmp(const char *s1, const char *s2, ssize_t len);

// A new string (free with myfree()) holding all arguments in order; the
// list ends with a null pointer.
char *concatenate(const char *first, ...) __attribute__((sentinel));
