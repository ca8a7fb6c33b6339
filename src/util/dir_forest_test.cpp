// dir_forest_test.cpp - hashed subdirectory prefixes.
#include "dir_forest.h"
#include "vstring.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(dir_forest, one_character_per_level_padded_with_underscores) {
    struct forest_case {
        const char *path;
        int depth;
        const char *prefix;
    };

    constexpr forest_case cases[] = {
        {"A1", 3, "A/1/_/"},
        {"3F2A1B", 2, "3/F/"},
        {"x", 1, "x/"},
        {"x", 4, "x/_/_/_/"},
    };
    // Starts smaller than the prefixes, so the buffer has to grow.
    VSTRING *buf = vstring_alloc(1);
    for (const forest_case &c : cases) {
        EXPECT_STREQ(dir_forest(buf, c.path, c.depth), c.prefix) << c.path;
        // The null form must give the same text from the private buffer.
        EXPECT_STREQ(dir_forest(nullptr, c.path, c.depth), c.prefix) << c.path;
    }
    vstring_free(buf);
}

TEST(dir_forest, bad_names_and_depths_are_panics) {
    EXPECT_DEATH(dir_forest(nullptr, "", 2), "dir_forest: empty path");
    EXPECT_DEATH(dir_forest(nullptr, "AB", 0), "dir_forest: depth 0");
    // The bad character is among the first two in each name, since depth 2 looks no further.
    for (const char *bad : {".AB", "A/B", "A\tB"})
        EXPECT_DEATH(dir_forest(nullptr, bad, 2), "dir_forest: invalid pathname") << bad;
}

} // namespace
