/*
 * Runs a table of texts through conv_time, each with a default unit, the expected return value and
 * the expected seconds. Pairs of cases sit on either side of each unit's upper limit: INT_MAX / 60
 * is 35791394, so 35791393m passes and 35791394m is refused.
 */
#include "conv_time.h"

#include <gtest/gtest.h>

TEST(conv_time, converts_units_and_bounds) {
    struct {
        const char *text;
        int def_unit;
        int ok;
        int seconds;
    } cases[] = {
        {"10", 'h', 1, 36000},
        {"1w", 's', 1, 604800},
        {"100s", 'd', 1, 100},
        {"3m", 's', 1, 180},
        {"2d", 's', 1, 172800},
        {"s", 'h', 1, 0},
        {"0", 'w', 1, 0},
        {"2147483647s", 's', 1, 2147483647},
        {"2147483647", 's', 1, 2147483647},
        {"35791393m", 's', 1, 35791393 * 60},
        {"35791394m", 's', 0, 0},
        {"596522h", 's', 1, 596522 * 3600},
        {"596523h", 's', 0, 0},
        {"24854d", 's', 1, 24854 * 86400},
        {"24855d", 's', 0, 0},
        {"3549w", 's', 1, 3549 * 604800},
        {"3550w", 's', 0, 0},
        {"2147483648s", 's', 0, 0},
        {"99999999999999999999", 's', 0, 0},
        {"-1s", 's', 0, 0},
        {"", 's', 0, 0},
        {"10x", 's', 0, 0},
        {"10hh", 's', 0, 0},
        {"10S", 's', 0, 0},
        {"10", 'x', 0, 0},
        {"10 s", 's', 0, 0},
    };

    for (const auto &c : cases) {
        // No case yields -7, so finding it afterwards shows that a refused text leaves the output
        // untouched.
        int seconds = -7;
        EXPECT_EQ(conv_time(c.text, &seconds, c.def_unit), c.ok) << c.text;
        EXPECT_EQ(seconds, c.ok ? c.seconds : -7) << c.text;
    }
}
