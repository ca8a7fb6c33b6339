// check_arg_test.cpp - what the typed key list helpers accept and refuse.
#include "check_arg.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>

namespace {

// The requires expression turns a refused call into false instead of a compile error, so refusals
// can be asserted too. That works only while the helper refuses through its declaration, not by an
// error inside its body.
template <typename To, typename T> constexpr bool integer_fits = requires(T v) {
    check_arg_integer<To>(v);
};

enum class small_code : short { one = 1 };

// No wider integer, no floating point, no pointer.
static_assert(integer_fits<int, int> && integer_fits<int, unsigned> && integer_fits<int, short> &&
              integer_fits<int, char> && integer_fits<int, small_code>);
// Refusing long here relies on a platform where long is wider than int.
static_assert(!integer_fits<int, long> && !integer_fits<int, size_t> &&
              !integer_fits<int, double> && !integer_fits<int, int *>);
// The unsigned size_t is accepted although ssize_t is signed, as both have the same width.
static_assert(integer_fits<ssize_t, int> && integer_fits<ssize_t, size_t> &&
              integer_fits<ssize_t, long>);
static_assert(!integer_fits<ssize_t, double> && !integer_fits<ssize_t, const char *>);
static_assert(integer_fits<uid_t, int> && !integer_fits<uid_t, long> &&
              !integer_fits<gid_t, int64_t>);

template <typename T> constexpr bool takes_str = requires(T v) {
    check_arg_str(v);
};

template <typename T> constexpr bool takes_argv = requires(T v) {
    check_arg_argv(v);
};

template <typename T> constexpr bool takes_ptr = requires(T v) {
    check_arg_ptr(v);
};

using read_fn = ssize_t (*)(int, void *, size_t, int, void *);

template <typename T> constexpr bool takes_read_fn = requires(T v) {
    check_arg_as<read_fn>(v);
};

static_assert(takes_str<const char *> && takes_str<char *>);
// A bare nullptr is refused by its type; a null const char * variable has an accepted type.
static_assert(!takes_str<std::nullptr_t> && !takes_str<std::string> && !takes_str<int> &&
              !takes_str<const char **>);
static_assert(takes_argv<char **> && takes_argv<const char **> && takes_argv<char *const *> &&
              takes_argv<const char *const *>);
static_assert(!takes_argv<std::nullptr_t> && !takes_argv<const char *> && !takes_argv<int **>);
// Unlike the string and argv checks, this one takes nullptr, but it does not drop a const.
static_assert(takes_ptr<int *> && takes_ptr<std::nullptr_t> && !takes_ptr<const int *> &&
              !takes_ptr<long>);
static_assert(takes_read_fn<read_fn> && !takes_read_fn<int (*)(int)> && !takes_read_fn<void *>);

// Sizes keep their sign, whatever the width they came in.
TEST(check_arg, integers_keep_their_value_and_sign) {
    size_t zero = 0;
    EXPECT_EQ(check_arg_integer<ssize_t>(-5), -5);
    // The subtraction wraps around in size_t, to 2^64 - 5 with 64 bits, and the conversion to
    // ssize_t brings back -5.
    EXPECT_EQ(check_arg_integer<ssize_t>(zero - 5), -5);
    EXPECT_EQ(check_arg_integer<int>(small_code::one), 1);
    // With a 32-bit uid_t, -1 becomes 4294967295.
    EXPECT_EQ(check_arg_integer<uid_t>(-1), static_cast<uid_t>(-1));
}

} // namespace
