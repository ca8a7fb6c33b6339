// check_arg.h - typed values for variadic key lists.
//
// A function that reads a list of key codes, each followed by its value,
// with va_arg() trusts the caller to pass exactly the type it reads: an
// int where an ssize_t is read arrives with undefined upper bits (so -5
// becomes some 4 GiB), and a long where an int is read shifts every later
// value. The rule for every such list (vstream_control, vstring_ctl,
// spawn_command, vstream_popen, attr_clnt_control and any later one):
//
//   - each key KEY of list LIST gets a macro CA_LIST_KEY(value) that
//     expands to the key code and the value passed through one of the
//     helpers below; a key without a value is the plain macro CA_LIST_KEY,
//     and the list ends with CA_LIST_END;
//   - the helper returns the value as exactly the type that the function
//     reads, and accepts only what converts to it without loss of width:
//     a wider integer, a floating-point number, a pointer of another type
//     or a literal nullptr where null makes no sense fails to compile;
//   - sizes travel as ssize_t, so a negative size arrives negative and the
//     function refuses it (a panic), never reads it as a huge count;
//   - the module's test states the accepted and refused types with
//     static_assert, as check_arg_test.cpp and attr_test.cpp do.
//
//     vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(10), CA_VSTREAM_CTL_EXCEPT,
//                     CA_VSTREAM_CTL_END);
//
// The raw key codes still work, unchecked. attr.h follows the same rule
// with its own SEND_ATTR_* and RECV_ATTR_* macros.
#pragma once

#include <cstddef>
#include <type_traits>

// An integer (or enumeration) no wider than To.
template <typename T, typename To>
concept check_arg_fits = (std::is_integral_v<T> || std::is_enum_v<T>)&&sizeof(T) <= sizeof(To);

// An integer value read as To (int, ssize_t, uid_t, ...).
template <typename To, check_arg_fits<To> T> constexpr To check_arg_integer(T val) {
    return static_cast<To>(val);
}

// A value of exactly the pointer or function type To, after the implicit
// conversions C++ allows into To (a derived pointer, a capture-less lambda).
template <typename To> constexpr To check_arg_as(std::type_identity_t<To> val) {
    return val;
}

// A text that must not be null.
inline const char *check_arg_str(const char *val) {
    return val;
}

const char *check_arg_str(std::nullptr_t) = delete;

// A null-terminated vector of texts, read as char ** (never written to).
inline char **check_arg_argv(char **val) {
    return val;
}

inline char **check_arg_argv(char *const *val) {
    return const_cast<char **>(val);
}

inline char **check_arg_argv(const char **val) {
    return const_cast<char **>(val);
}

inline char **check_arg_argv(const char *const *val) {
    return const_cast<char **>(val);
}

char **check_arg_argv(std::nullptr_t) = delete;

// An untyped context pointer; null is allowed.
inline void *check_arg_ptr(void *val) {
    return val;
}
