/*
 * Runs the splitter over a table of lines and compares both parts with the expected strings. The
 * cases cover mixed blanks, a colon kept in the key, a carriage return as separator, a leading
 * blank and an empty line.
 */
#include "mapgen_line.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct LineCase {
    const char *line;
    const char *key;   // null: no key
    const char *value; // null: no value
};

TEST(MapgenSplitLine, KeysAndValues) {
    const LineCase cases[] = {
        {"key value", "key", "value"},
        {"key \t  value with  blanks \t ", "key", "value with  blanks"},
        {"key", "key", nullptr},
        {"key   \t", "key", nullptr},
        {"key:\tvalue", "key:", "value"},
        {"key\rvalue\r\n", "key", "value"},
        {" value", nullptr, "value"},
        {"", nullptr, nullptr},
    };
    for (const LineCase &c : cases) {
        // The splitter writes into its argument, so each case works on a copy of the literal.
        std::string text = c.line;
        MAPGEN_ENTRY entry = mapgen_split_line(text.data());
        EXPECT_STREQ(entry.key, c.key) << c.line;
        EXPECT_STREQ(entry.value, c.value) << c.line;
    }
}

} // namespace
