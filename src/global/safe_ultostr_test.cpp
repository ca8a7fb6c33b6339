// safe_ultostr_test.cpp - numbers as text in bases 2 to 52 and back.
#include "msg_private.h"
#include "safe_ultostr.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(safe_ultostr, formats_with_padding) {
    // Zero has no digits of its own, so what appears for it is padding alone. The row with 52 and
    // length 3 gives "010": two digits and one pad character in front. The last row is the largest
    // value of a 64-bit type.
    struct {
        unsigned long value;
        int base, padlen, padchar;
        const char *want;
    } cases[] = {
        {0, 10, 0, '0', ""},
        {0, 10, 4, '0', "0000"},
        {255, 16, 0, 0, "HH"}, // the alphabet is not hexadecimal above 9
        {51, 52, 0, 0, "z"},
        {52, 52, 3, '0', "010"},
        {50, 51, 0, 0, "y"},
        {5, 2, 6, ' ', "   101"},
        {ULONG_MAX, 52, 0, 0, "2Rbkh2p1XY8H"},
    };

    // One buffer serves all rows, so text left from a longer result would show up in a shorter
    // one. Its small initial size also makes it grow.
    VSTRING *buf = vstring_alloc(1);
    for (const auto &c : cases)
        EXPECT_STREQ(safe_ultostr(buf, c.value, c.base, c.padlen, c.padchar), c.want)
            << c.value << " base " << c.base;
    vstring_free(buf);
}

TEST(safe_strtoul, converts_and_reports) {
    // "J" is the digit after "H", so the text ending in "8J" is one more than ULONG_MAX. The stop
    // position of 12 there, and of 15 in the row after it, shows that all digits are consumed
    // after an overflow, up to the first character that is no digit. The rows at the limit assume
    // a 64-bit type.
    struct {
        const char *text;
        int base;
        unsigned long want;
        int want_errno;
        size_t stop; // characters consumed
    } cases[] = {
        {"", 10, 0, 0, 0},
        {"  42x", 10, 42, 0, 4},
        {"x1", 10, 0, EINVAL, 0},
        {"  ", 10, 0, 0, 2},
        {"yz", 51, 50, 0, 1}, // z is no digit of base 51
        {"z", 51, 0, EINVAL, 0},
        {"z", 52, 51, 0, 1},
        {"2Rbkh2p1XY8H", 52, ULONG_MAX, 0, 12},
        {"2Rbkh2p1XY8J-", 52, ULONG_MAX, ERANGE, 12},
        {"2Rbkh2p1XY8H0yz", 52, ULONG_MAX, ERANGE, 15},
        {"18446744073709551616", 10, ULONG_MAX, ERANGE, 20},
    };

    for (const auto &c : cases) {
        char *end = nullptr;
        // A value that the function never sets, so the rows expecting 0 prove that errno is
        // cleared.
        errno = 12345;
        EXPECT_EQ(safe_strtoul(c.text, &end, c.base), c.want) << c.text;
        EXPECT_EQ(errno, c.want_errno) << c.text;
        EXPECT_EQ((size_t)(end - c.text), c.stop) << c.text;
    }
}

TEST(safe_ultostr, round_trips_in_every_base) {
    VSTRING *buf = vstring_alloc(1);
    // 51 and 52 lie on both sides of the step from one digit to two in base 52, and ULONG_MAX
    // comes right up to the overflow limit in each base.
    for (int base = 2; base <= 52; base++)
        for (unsigned long value : {1UL, 51UL, 52UL, 123456789UL, ULONG_MAX})
            EXPECT_EQ(safe_strtoul(safe_ultostr(buf, value, base, 0, 0), nullptr, base), value);
    vstring_free(buf);
}

TEST(safe_ultostr, bad_bases_panic) {
    msg_exit_pause(0);
    VSTRING *buf = vstring_alloc(1);
    // 53 and 1 are the nearest values outside the accepted range. The panic happens in a child
    // process, so buf is still valid here and can be freed below.
    EXPECT_DEATH(safe_ultostr(buf, 1, 53, 0, 0), "safe_ultostr: bad base: 53");
    EXPECT_DEATH(safe_strtoul("1", nullptr, 1), "safe_strtoul: bad base: 1");
    vstring_free(buf);
}

} // namespace
