// is_header.h - does a line start a message header?
#pragma once

#include <sys/types.h>

// The length of the header name at the start of str, or 0 when str does
// not start a header. The name is one or more printable ASCII bytes other
// than ":", space and tab; only spaces and tabs may come between it and the
// ":", which must lie within str_len bytes (-1: up to the terminating NUL).
// The result counts neither the blanks nor the colon.
ssize_t is_header_buf(const char *str, ssize_t str_len);

// is_header_buf() up to the terminating NUL.
inline ssize_t is_header(const char *str) {
    return is_header_buf(str, -1);
}
