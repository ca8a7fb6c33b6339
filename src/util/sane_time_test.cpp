// sane_time_test.cpp - the clock that never runs backwards, with a stepped
// clock.
#include "sane_time.h"
#include "sane_time_private.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Counts matches that don't overlap. word must not be empty, or pos would stop advancing and the
// loop would not end.
size_t count_of(const std::string &text, const std::string &word) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(word, pos)) != std::string::npos; pos += word.size())
        n++;
    return n;
}

TEST(sane_time, holds_then_slews_at_half_speed_after_a_backward_step) {
    // The clock state is static, so a child keeps these steps away from other tests.
    child_result child = run_in_child([] {
        const time_t t = 1000000;
        struct step {
            time_t clock;
            time_t expect;
        };
        // After the hold at t - 10, t - 8 adds 2 / 2 = 1. Later t - 5 adds 1 / 2 = 0 and carries
        // 1, and t - 4 adds (1 + 1) / 2 = 1, giving t + 4.
        const step steps[] = {
            {t, t},         {t + 1, t + 1},  // normal
            {t - 9, t + 1}, {t - 10, t + 1}, // stepped back, twice: hold
            {t - 8, t + 2}, {t - 6, t + 3},  // one second per two
            {t - 5, t + 3}, {t - 4, t + 4},  // odd seconds carried
            {t + 4, t + 4}, {t + 5, t + 5},  // caught up: the clock again
        };
        for (const step &s : steps) {
            if (sane_time_at(s.clock) != s.expect)
                _exit(10 + static_cast<int>(&s - steps));
        }
        if (time(nullptr) - sane_time() > 1)
            _exit(3);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status;
    // The "warning: " prefix leaves out the repeat, whose text begins with "another".
    EXPECT_EQ(count_of(child.err, "warning: backward time jump detected -- slewing clock"), 1u)
        << child.err;
    EXPECT_EQ(count_of(child.err, "another backward time jump detected"), 1u) << child.err;
    EXPECT_EQ(count_of(child.err, "backward time jump recovered -- back to normality"), 1u)
        << child.err;
}

} // namespace
