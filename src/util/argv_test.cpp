/*
 * Checks string vectors from allocation through growth, editing and splitting, including the
 * panics on bad arguments. Most checks go through one helper that copies the vector into standard
 * strings and tests its terminator on the way, so that results compare by value. Splitting is
 * driven by a table of inputs, while the panics run as death tests.
 */
#include "argv.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The entries, checking the terminator after the last one.
std::vector<std::string> entries(const ARGV *argvp) {
    EXPECT_EQ(argvp->argv[argvp->argc], nullptr);
    // The same as argc <= len: the array has len + 1 slots, so the terminator at index argc stays
    // inside it.
    EXPECT_LT(argvp->argc, argvp->len + 1);
    return std::vector<std::string>(argvp->argv, argvp->argv + argvp->argc);
}

using strings = std::vector<std::string>;

} // namespace

TEST(argv, alloc_add_and_growth) {
    // A request for 0 is raised to the minimum capacity of 2.
    ARGV *argvp = argv_alloc(0);
    EXPECT_EQ(argvp->len, 2);
    EXPECT_EQ(entries(argvp), strings{});

    argv_add(argvp, "a", "b", "c", static_cast<char *>(nullptr));
    // "defg" is cut to "de" by its length, while "h\0i" ends at its null byte and gives "h"
    // despite the length 3.
    argv_addn(argvp, "defg", static_cast<ssize_t>(2), "h\0i", static_cast<ssize_t>(3),
              static_cast<char *>(nullptr));
    EXPECT_EQ(entries(argvp), (strings{"a", "b", "c", "de", "h"}));
    EXPECT_GE(argvp->len, 5);

    // Many appends keep the vector terminated and the entries intact.
    for (int i = 0; i < 100; i++)
        argv_add(argvp, std::to_string(i).c_str(), static_cast<char *>(nullptr));
    // Five entries plus 100 appended make 105, so the last one, "99", sits at index 104 and the
    // terminator at 105.
    EXPECT_EQ(argvp->argc, 105);
    EXPECT_STREQ(argvp->argv[104], "99");
    EXPECT_EQ(argvp->argv[105], nullptr);
    argv_free(argvp);
}

TEST(argv, truncate_insert_replace) {
    ARGV *argvp = argv_split("a b c d", " ");

    // 10 exceeds the four entries, so nothing may change.
    argv_truncate(argvp, 10);
    EXPECT_EQ(entries(argvp), (strings{"a", "b", "c", "d"}));
    argv_truncate(argvp, 2);
    EXPECT_EQ(entries(argvp), (strings{"a", "b"}));
    argv_insert_one(argvp, 0, "first");
    argv_insert_one(argvp, 3, "last"); // at argc: appends
    // This insertion falls in the middle, so "b", "last" and the terminator must all shift.
    argv_insert_one(argvp, 2, "mid");
    EXPECT_EQ(entries(argvp), (strings{"first", "a", "mid", "b", "last"}));
    argv_replace_one(argvp, 4, "end");
    EXPECT_EQ(entries(argvp), (strings{"first", "a", "mid", "b", "end"}));
    // Truncating to 0 leaves an empty but still terminated vector.
    argv_truncate(argvp, 0);
    EXPECT_EQ(entries(argvp), strings{});
    argv_free(argvp);
}

TEST(argv, split_and_split_count) {
    struct {
        const char *text;
        ssize_t count; // 0: argv_split()
        strings want;
    } cases[] = {
        {"", 0, {}},
        {" \t ", 0, {}},
        {"  one two\t\tthree ", 0, {"one", "two", "three"}},
        {"a  b   c    d", 2, {"a", "b   c    d"}},
        {"  a  b   c  ", 1, {"a  b   c  "}},
        {"a b", 5, {"a", "b"}},
        {"a   ", 2, {"a"}}, // a remainder of delimiters only adds nothing
        {"", 1, {}},
    };

    for (const auto &c : cases) {
        ARGV *argvp =
            c.count ? argv_split_count(c.text, " \t", c.count) : argv_split(c.text, " \t");
        EXPECT_EQ(entries(argvp), c.want) << '"' << c.text << "\" count " << c.count;
        argv_free(argvp);
    }

    ARGV *argvp = argv_split("x,y", ",");
    // Leading, doubled and trailing commas produce no empty entries, and the vector passed in is
    // also the one returned.
    EXPECT_EQ(argv_split_append(argvp, ",,z,", ","), argvp);
    EXPECT_EQ(entries(argvp), (strings{"x", "y", "z"}));
    argv_free(argvp);
}

// Each death statement runs in a child process, so the parent's vector is untouched and is freed
// once at the end.
TEST(argv_death, contract_violations_panic) {
    ARGV *argvp = argv_split("a b", " ");
    // With two entries, 2 would still append; 3 is the first position refused.
    EXPECT_DEATH(argv_insert_one(argvp, 3, "x"), "argv_insert_one bad position: 3");
    EXPECT_DEATH(argv_addn(argvp, "x", static_cast<ssize_t>(-1), static_cast<char *>(nullptr)),
                 "argv_addn: bad string length -1");
    EXPECT_DEATH(argv_split_count("a", " ", 0), "argv_split_count: bad count: 0");
    argv_free(argvp);
}
