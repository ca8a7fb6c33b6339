#include "line_wrap.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct out_line {
    std::string text;
    int indent;
    bool operator==(const out_line &) const = default;
};

using lines = std::vector<out_line>;

lines wrap(const char *text, int len, int indent) {
    lines out;
    line_wrap(
        text, len, indent,
        [](const char *str, int n, int ind, void *ctx) {
            static_cast<lines *>(ctx)->push_back({std::string(str, n), ind});
        },
        &out);
    return out;
}

void PrintTo(const out_line &l, std::ostream *os) {
    *os << l.indent << ":\"" << l.text << '"';
}

} // namespace

TEST(line_wrap, wraps_at_blanks) {
    const char *five = "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeee";

    // Positive indent: later lines are indented and shorter.
    EXPECT_EQ(
        wrap(five, 25, 4),
        (lines{{"aaaaaaaaaa bbbbbbbbbb", 0}, {"cccccccccc dddddddddd", 4}, {"eeeeeeeeee", 4}}));
    // Negative indent: only the first line is indented and shorter.
    EXPECT_EQ(
        wrap(five, 25, -4),
        (lines{{"aaaaaaaaaa bbbbbbbbbb", 4}, {"cccccccccc dddddddddd", 0}, {"eeeeeeeeee", 0}}));
    EXPECT_EQ(
        wrap(five, 24, -4),
        (lines{{"aaaaaaaaaa", 4}, {"bbbbbbbbbb cccccccccc", 0}, {"dddddddddd eeeeeeeeee", 0}}));
    // Runs of white space between lines vanish; trailing blanks are cut.
    EXPECT_EQ(wrap("aaaa \t  bbbb  ", 6, 0), (lines{{"aaaa", 0}, {"bbbb", 0}}));
    // A word longer than the line gets a line of its own.
    EXPECT_EQ(wrap("x averyveryverylongword y", 8, 2),
              (lines{{"x", 0}, {"averyveryverylongword", 2}, {"y", 2}}));
    EXPECT_EQ(wrap("", 10, 4), (lines{{"", 0}}));
    EXPECT_EQ(wrap("fits on one line", 80, 8), (lines{{"fits on one line", 0}}));
}
