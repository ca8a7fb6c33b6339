// vstring.h - growable byte strings on the buffer core.
//
// A VSTRING owns its byte area; capacity at least doubles on growth. The
// string operations say whether they NUL-terminate; the inline append
// operations never do (use VSTRING_TERMINATE). Failures are panics or,
// for exhausted memory, fatal: string operations return no errors.
#pragma once

#include "check_arg.h"
#include "vbuf.h"

#include <cstdarg>
#include <sys/types.h>

struct VSTRING {
    VBUF vbuf;
    ssize_t maxlen; // limit recorded by vstring_ctl(), 0 for none; not enforced
};

#define vstring_str(vp) ((char *)(vp)->vbuf.data)
#define vstring_end(vp) ((char *)(vp)->vbuf.ptr)
#define VSTRING_LEN(vp) ((ssize_t)((vp)->vbuf.ptr - (vp)->vbuf.data))
#define VSTRING_RESET(vp) ((vp)->vbuf.ptr = (vp)->vbuf.data, (vp)->vbuf.cnt = (vp)->vbuf.len)
#define VSTRING_ADDCH(vp, ch) VBUF_PUT(&(vp)->vbuf, ch)
#define VSTRING_SPACE(vp, len) ((vp)->vbuf.space(&(vp)->vbuf, (len)))
#define VSTRING_TERMINATE(vp)                                                                      \
    do {                                                                                           \
        if ((vp)->vbuf.cnt <= 0)                                                                   \
            VSTRING_SPACE((vp), 1);                                                                \
        *(vp)->vbuf.ptr = 0;                                                                       \
    } while (0)
#define VSTRING_AT_OFFSET(vp, offset)                                                              \
    do {                                                                                           \
        (vp)->vbuf.ptr = (vp)->vbuf.data + (offset);                                               \
        (vp)->vbuf.cnt = (vp)->vbuf.len - (offset);                                                \
    } while (0)

// vstring_ctl() codes.
#define VSTRING_CTL_END 0
#define VSTRING_CTL_MAXLEN 1

// Typed list entries (see check_arg.h).
#define CA_VSTRING_CTL_END VSTRING_CTL_END
#define CA_VSTRING_CTL_MAXLEN(len) VSTRING_CTL_MAXLEN, check_arg_integer<ssize_t>(len)

// A new empty, terminated string with exactly len bytes of capacity.
VSTRING *vstring_alloc(ssize_t len);
// Frees the string; returns a null pointer.
VSTRING *vstring_free(VSTRING *vp);
// Code/value pairs ended by VSTRING_CTL_END, written with the
// CA_VSTRING_CTL_* entries; a negative value or an unknown code is a panic.
void vstring_ctl(VSTRING *vp, ...);

// len >= 0: shorten to len; len < 0: keep the last -len bytes. No terminator.
VSTRING *vstring_truncate(VSTRING *vp, ssize_t len);
// The copy and append forms accept text inside vp itself.
VSTRING *vstring_strcpy(VSTRING *vp, const char *src);
VSTRING *vstring_strncpy(VSTRING *vp, const char *src, ssize_t len);
VSTRING *vstring_strcat(VSTRING *vp, const char *src);
VSTRING *vstring_strncat(VSTRING *vp, const char *src, ssize_t len);
// Exactly len bytes, NULs included; no terminator.
VSTRING *vstring_memcpy(VSTRING *vp, const char *src, ssize_t len);
VSTRING *vstring_memcat(VSTRING *vp, const char *src, ssize_t len);
// First occurrence of ch in the content, or null.
char *vstring_memchr(VSTRING *vp, int ch);
// Inserts before position start, which must lie inside the content (so
// not at its end); terminates. buf must not point into vp.
VSTRING *vstring_insert(VSTRING *vp, ssize_t start, const char *buf, ssize_t len);
// Inserts before the content; terminates. buf must not point into vp.
VSTRING *vstring_prepend(VSTRING *vp, const char *buf, ssize_t len);
// Frees the header; the caller owns the returned area (myfree()).
char *vstring_export(VSTRING *vp);
// Takes ownership of a mymalloc()ed string.
VSTRING *vstring_import(char *str);

VSTRING *vstring_sprintf(VSTRING *vp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
VSTRING *vstring_vsprintf(VSTRING *vp, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
VSTRING *vstring_sprintf_append(VSTRING *vp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
VSTRING *vstring_vsprintf_append(VSTRING *vp, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
VSTRING *vstring_sprintf_prepend(VSTRING *vp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
