/*
 * Checks both lookup directions against one small table. The table holds "host" and "HOST" with
 * different codes, so that a lookup shows whether case was ignored and which row was taken.
 */
#include "name_code.h"

#include <gtest/gtest.h>

namespace {
const NAME_CODE styles[] = {
    {.name = "host", .code = 1}, {.name = "subnet", .code = 2}, {.name = "class", .code = 3},
    {.name = "HOST", .code = 4}, {.name = nullptr, .code = -1},
};
} // namespace

TEST(name_code, lookup_by_word) {
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_NONE, "subnet"), 2);
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_NONE, "SubNet"), 2);
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_NONE, "HOST"), 1); // first row wins
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_EXACT_CASE, "HOST"), 4);
    // Exact matching finds no "SubNet" and falls through to the end row's -1.
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_EXACT_CASE, "SubNet"), -1);
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_NONE, "nonesuch"), -1);
    EXPECT_EQ(name_code(styles, NAME_CODE_FLAG_NONE, ""), -1);
}

TEST(name_code, lookup_by_code) {
    EXPECT_STREQ(str_name_code(styles, 3), "class");
    EXPECT_STREQ(str_name_code(styles, 4), "HOST");
    EXPECT_EQ(str_name_code(styles, -1), nullptr); // only the end row has it
    EXPECT_EQ(str_name_code(styles, 99), nullptr);
}
