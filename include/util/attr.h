// attr.h - attribute lists: named, typed values exchanged over a stream.
//
// Every request and reply between processes is a list of attributes ended
// by an end marker. Two encodings share one interface:
//
//   NUL form (attr_print0, attr_scan0), between internal services:
//       name NUL value NUL ... NUL
//   plain form (attr_print_plain, attr_scan_plain), for outside servers:
//       name=value LF ... LF
//
// Numbers travel as decimal text, data as base64, strings as they are. A
// reader names the attributes it expects, in order; writer and reader
// agree on order and names, not on a schema.
//
// Argument lists are variable: each entry starts with an ATTR_TYPE_* code,
// the list ends with ATTR_TYPE_END. Build entries with the SEND_ATTR_* and
// RECV_ATTR_* macros below: they check the C++ type of every value at
// compile time (an int cannot end up where an unsigned long is read) and
// expand to exactly the arguments the functions read. Every other
// variadic key list follows the same rule, stated in check_arg.h.
//
//     attr_print0(stream, ATTR_FLAG_NONE,
//                 SEND_ATTR_INT("status", 0),
//                 SEND_ATTR_STR("reason", "ok"),
//                 ATTR_TYPE_END);
//     count = attr_scan0(stream, ATTR_FLAG_STRICT,
//                        RECV_ATTR_INT("status", &status),
//                        RECV_ATTR_STR("reason", reason_buf),
//                        ATTR_TYPE_END);
//
// Secrets: at verbose level the writers and readers log every attribute,
// but never the value of an attribute whose name contains "pass" or
// "secret", in any case (password, passwd, sasl_passwd, client_secret...).
// Name an attribute accordingly to keep its value out of the logs.
//
// Safety of the plain form: a name is never written with "=", CR or LF in
// it, nor a value with CR or LF, because the peer would read the rest as
// another attribute or as the end of the list. Such an attribute is
// refused: a warning is logged, the stream gets its write error flag
// (so nothing buffered of the list goes out) and errno is EINVAL. An empty
// name is refused the same way in both forms, since it would read as the
// end marker.
#pragma once

#include "htable.h"
#include "vstream.h"
#include "vstring.h"

#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <sys/types.h>
#include <type_traits>

// Type codes: the first item of every argument list entry.
#define ATTR_TYPE_END 0  // ends the argument list
#define ATTR_TYPE_INT 1  // print: name, unsigned int; scan: name, unsigned int *
#define ATTR_TYPE_STR 2  // print: name, const char *; scan: name, VSTRING *
#define ATTR_TYPE_HASH 3 // print: HTABLE * of strings; scan: HTABLE * to fill
#define ATTR_TYPE_LONG 4 // print: name, unsigned long; scan: name, unsigned long *
#define ATTR_TYPE_DATA 5 // print: name, ssize_t length, const void *; scan: name, VSTRING *
#define ATTR_TYPE_FUNC 6 // print and scan: slave function, pointer (nested groups, below)

// Flags (any other bit is a panic).
#define ATTR_FLAG_NONE 0
#define ATTR_FLAG_MISSING 1 // reader: warn when the list ends before an expected attribute
#define ATTR_FLAG_EXTRA 2   // reader: an unexpected or duplicate attribute stops the read
#define ATTR_FLAG_MORE 4    // writer/reader: no end marker, the list continues
#define ATTR_FLAG_STRICT (ATTR_FLAG_MISSING | ATTR_FLAG_EXTRA)
#define ATTR_FLAG_ALL (ATTR_FLAG_MISSING | ATTR_FLAG_EXTRA | ATTR_FLAG_MORE)

// A scan of ATTR_TYPE_HASH stops with a warning at this many entries.
#define ATTR_HASH_LIMIT 1024

// One scan of ATTR_TYPE_HASH holds at most this many bytes of names and
// values in all; past it the scan fails (a warning, and -1). 1024 values
// of the largest size would otherwise take about 1 GiB; no real table
// comes near 64 MiB.
#define ATTR_HASH_TOTAL_LIMIT (64L * 1024 * 1024)

// A scan refuses a longer name or value (a warning, and -1), so that a peer
// cannot make the reader grow without bound. The value limit holds for
// ATTR_TYPE_DATA after base64 decoding.
#define ATTR_NAME_LIMIT 4096
#define ATTR_VALUE_LIMIT (1024 * 1024)

// Nested groups (ATTR_TYPE_FUNC). The writer calls the slave function as
// fn(attr_print0 or attr_print_plain, stream, flags | ATTR_FLAG_MORE, ptr);
// the slave writes its attributes through the master it is given. The
// reader does the same with attr_scan0 or attr_scan_plain; a negative
// result of the slave makes the outer read fail. The group's attributes
// appear in place, without name or marker, and count as one attribute.
typedef int (*ATTR_PRINT_MASTER_FN)(VSTREAM *stream, int flags, ...);
typedef int (*ATTR_PRINT_SLAVE_FN)(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags,
                                   const void *ptr);
typedef int (*ATTR_SCAN_MASTER_FN)(VSTREAM *stream, int flags, ...);
typedef int (*ATTR_SCAN_SLAVE_FN)(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags,
                                  void *ptr);

// ---- Writing ----
//
// Write the list; the caller flushes the stream. Return 0, or non-zero
// when the stream has a write error or time-out (also after a refused
// attribute, see above). Bad flags, an unknown type code, a null name or
// value and a negative data length are panics.
int attr_print0(VSTREAM *stream, int flags, ...);
int attr_vprint0(VSTREAM *stream, int flags, va_list ap);
int attr_print_plain(VSTREAM *stream, int flags, ...);
int attr_vprint_plain(VSTREAM *stream, int flags, va_list ap);

// ---- Reading ----
//
// Read attributes into the caller's objects, in list order. Return the
// number converted (a hash entry counts once per table entry, a nested
// group once); 0 when the stream is at end of input before its first
// byte; -1 on a read error, time-out, premature end of input, malformed
// value, missing value or failed nested group (with a warning, except when
// the very first read fails: the stream's flags and errno tell why). An
// unexpected attribute is skipped, or with ATTR_FLAG_EXTRA ends the read
// with the count so far.
// An ATTR_TYPE_HASH entry must come last before ATTR_TYPE_END (else a
// panic); it absorbs every remaining attribute, entering private copies
// of the values (free them with htable_free(table, myfree)).
//
// Numbers must be plain decimal digits that fit the type: a sign, blank,
// other character, empty text or overflow is malformed.
int attr_scan0(VSTREAM *stream, int flags, ...);
int attr_vscan0(VSTREAM *stream, int flags, va_list ap);
int attr_scan_plain(VSTREAM *stream, int flags, ...);
int attr_vscan_plain(VSTREAM *stream, int flags, va_list ap);

// ---- Queries ----
//
// Non-zero when the values of this attribute must not be logged: its name
// contains "pass" or "secret", ignoring case.
int attr_name_is_secret(const char *name);

// ---- Typed argument list entries ----
//
// Each macro expands to one complete entry (type code and arguments), so
// lists are written as SEND_ATTR_INT("status", 0), ..., ATTR_TYPE_END.
#define SEND_ATTR_INT(name, val) ATTR_TYPE_INT, attr_arg_name(name), attr_arg_uint(val)
#define SEND_ATTR_LONG(name, val) ATTR_TYPE_LONG, attr_arg_name(name), attr_arg_ulong(val)
#define SEND_ATTR_STR(name, val) ATTR_TYPE_STR, attr_arg_name(name), attr_arg_str(val)
#define SEND_ATTR_DATA(name, len, ptr)                                                             \
    ATTR_TYPE_DATA, attr_arg_name(name), attr_arg_len(len), attr_arg_data(ptr)
#define SEND_ATTR_HASH(table) ATTR_TYPE_HASH, attr_arg_table(table)
#define SEND_ATTR_FUNC(fn, ptr) ATTR_TYPE_FUNC, attr_arg_print_fn(fn), attr_arg_cdata(ptr)

#define RECV_ATTR_INT(name, ptr) ATTR_TYPE_INT, attr_arg_name(name), attr_arg_uint_ptr(ptr)
#define RECV_ATTR_LONG(name, ptr) ATTR_TYPE_LONG, attr_arg_name(name), attr_arg_ulong_ptr(ptr)
#define RECV_ATTR_STR(name, buf) ATTR_TYPE_STR, attr_arg_name(name), attr_arg_vstring(buf)
#define RECV_ATTR_DATA(name, buf) ATTR_TYPE_DATA, attr_arg_name(name), attr_arg_vstring(buf)
#define RECV_ATTR_HASH(table) ATTR_TYPE_HASH, attr_arg_table(table)
#define RECV_ATTR_FUNC(fn, ptr) ATTR_TYPE_FUNC, attr_arg_scan_fn(fn), attr_arg_vdata(ptr)

// The checks behind the macros; each returns its argument as the exact
// type that the list functions read. Not for direct use.
template <typename T>
concept attr_integer = std::is_integral_v<T> || std::is_enum_v<T>;

// An ATTR_TYPE_INT value must fit an unsigned int: send wider ones as LONG.
template <typename T>
concept attr_int_value = attr_integer<T> && sizeof(T) <= sizeof(unsigned);

template <typename T>
concept attr_long_value = attr_integer<T> && sizeof(T) <= sizeof(unsigned long);

inline const char *attr_arg_name(const char *name) {
    return name;
}

const char *attr_arg_name(std::nullptr_t) = delete;

template <attr_int_value T> constexpr unsigned attr_arg_uint(T val) {
    return static_cast<unsigned>(val);
}

template <attr_long_value T> constexpr unsigned long attr_arg_ulong(T val) {
    return static_cast<unsigned long>(val);
}

template <std::integral T> constexpr ssize_t attr_arg_len(T len) {
    return static_cast<ssize_t>(len);
}

inline const char *attr_arg_str(const char *val) {
    return val;
}

const char *attr_arg_str(std::nullptr_t) = delete;

inline const void *attr_arg_data(const void *ptr) {
    return ptr;
}

inline HTABLE *attr_arg_table(HTABLE *table) {
    return table;
}

HTABLE *attr_arg_table(std::nullptr_t) = delete;

inline ATTR_PRINT_SLAVE_FN attr_arg_print_fn(ATTR_PRINT_SLAVE_FN fn) {
    return fn;
}

inline ATTR_SCAN_SLAVE_FN attr_arg_scan_fn(ATTR_SCAN_SLAVE_FN fn) {
    return fn;
}

inline const void *attr_arg_cdata(const void *ptr) {
    return ptr;
}

inline void *attr_arg_vdata(void *ptr) {
    return ptr;
}

// int and unsigned int share one representation, as do long and unsigned
// long, so a reader may fill either.
inline unsigned *attr_arg_uint_ptr(unsigned *ptr) {
    return ptr;
}

inline unsigned *attr_arg_uint_ptr(int *ptr) {
    return reinterpret_cast<unsigned *>(ptr);
}

inline unsigned long *attr_arg_ulong_ptr(unsigned long *ptr) {
    return ptr;
}

inline unsigned long *attr_arg_ulong_ptr(long *ptr) {
    return reinterpret_cast<unsigned long *>(ptr);
}

inline VSTRING *attr_arg_vstring(VSTRING *buf) {
    return buf;
}

VSTRING *attr_arg_vstring(std::nullptr_t) = delete;
