#include "format_tv.h"
#include "vstring.h"

#include <gtest/gtest.h>

TEST(format_tv, significant_digits_decimals_and_rounding) {
    struct {
        int sec, usec, sig_dig, max_dig;
        const char *want;
    } cases[] = {
        {0, 123456, 2, 2, "0.12"},
        {1, 345678, 2, 2, "1.3"},
        {12, 345678, 2, 2, "12"},
        {0, 1234, 2, 2, "0"},
        {9, 960000, 2, 2, "10"}, // rounding carries into the seconds
        {0, 999999, 2, 2, "1"},
        {123, 600000, 2, 2, "124"}, // more whole digits than
                                    // significant ones
        {0, 1234, 3, 6, "0.00123"}, // leading fraction zeros are not significant
        {0, 100000, 2, 2, "0.1"},   // no trailing zeros
        {0, 1, 6, 6, "0.000001"},
        {5, 0, 3, 0, "5"},
        {5, 700000, 3, 0, "6"},
        {10, 5, 2, 2, "10"},
        {1, 50000, 3, 3, "1.05"},
    };

    VSTRING *buf = vstring_alloc(10);
    for (const auto &c : cases) {
        VSTRING_RESET(buf);
        EXPECT_STREQ(vstring_str(format_tv(buf, c.sec, c.usec, c.sig_dig, c.max_dig)), c.want)
            << c.sec << "s " << c.usec << "us " << c.sig_dig << "/" << c.max_dig;
    }
    // The text is appended.
    vstring_strcpy(buf, "delay=");
    EXPECT_STREQ(vstring_str(format_tv(buf, 2, 0, 2, 2)), "delay=2");
    vstring_free(buf);
}

TEST(format_tv_death, bad_arguments_panic) {
    VSTRING *buf = vstring_alloc(10);
    // A full second of microseconds is not a valid time.
    EXPECT_DEATH(format_tv(buf, 0, 1000000, 2, 2), "format_tv: bad time 0s 1000000us");
    EXPECT_DEATH(format_tv(buf, -1, 0, 2, 2), "format_tv: bad time -1s 0us");
    EXPECT_DEATH(format_tv(buf, 0, 0, 7, 2), "format_tv: bad significant decimal count 7");
    EXPECT_DEATH(format_tv(buf, 0, 0, 2, 7), "format_tv: bad maximum decimal count 7");
    vstring_free(buf);
}
