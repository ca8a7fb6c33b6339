/*
 * Runs the int and long mask functions over two small tables and compares both the results and the
 * logged messages. The tables hold deliberate traps: a word spelled like a number, a row whose
 * bits earlier rows already cover, and a bit beyond 32-bit range. Most parsing checks go through
 * one helper with the default delimiters. The log is captured anew for each test, and a test that
 * makes several log comparisons clears it in between.
 */
#include "log_capture.h"
#include "msg.h"
#include "name_mask.h"
#include "vstring.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class name_mask_test : public ::testing::Test {
protected:
    // Messages are still shown on stderr, so that death tests see them too.
    void SetUp() override { log_capture_start(log_echo::text); }
};

const NAME_MASK words[] = {
    {.name = "one", .mask = 1},        {.name = "two", .mask = 2},
    {.name = "four", .mask = 4},       {.name = "0x8", .mask = 64}, // a word spelled like a number
    {.name = "both", .mask = 3}, // hidden behind "one" and "two" when printing
    {.name = "high", .mask = 1 << 20}, {.name = nullptr, .mask = 0},
};

// Bit 40 does not fit in a 32-bit int, so this table exercises the long instantiation.
const LONG_NAME_MASK long_words[] = {
    {.name = "low", .mask = 1},
    {.name = "top", .mask = 1L << 40},
    {.name = nullptr, .mask = 0},
};

int parse(const char *names, int flags) {
    return name_mask_delim_opt("test_words", words, names, NAME_MASK_DEFAULT_DELIM, flags);
}

} // namespace

TEST_F(name_mask_test, separators_and_case) {
    EXPECT_EQ(parse("one,two", NAME_MASK_FATAL), 3);
    // Runs of separators, also at the start and end, produce no empty words.
    EXPECT_EQ(parse(" ,one,, \t two\r\n,", NAME_MASK_FATAL), 3);
    EXPECT_EQ(parse("", NAME_MASK_FATAL), 0);
    EXPECT_EQ(parse(" , \t", NAME_MASK_FATAL), 0);
    EXPECT_EQ(parse("ONE Four", NAME_MASK_FATAL | NAME_MASK_CASELESS), 5);
    // Without caseless matching neither word is found, and ignoring leaves no bits.
    EXPECT_EQ(parse("ONE Four", NAME_MASK_IGNORE), 0);
    // Only the colon separates here, so "one two" is a single unknown word and just "four" counts.
    EXPECT_EQ(name_mask_delim_opt("test_words", words, "four:one two", ":", NAME_MASK_IGNORE), 4);
    EXPECT_EQ(logged_with_levels(), "");
}

TEST_F(name_mask_test, hexadecimal_numbers) {
    // The zeros are words refused as numbers: no digits, a bad digit, no prefix, or more than 32
    // bits. "0x8" gives 64 because the table is searched first.
    struct {
        const char *names;
        int want;
    } cases[] = {
        {"0x10", 16},       {"0X10 one", 17},   {"0x", 0},
        {"0x1g", 0},        {"10", 0},          {"0x8", 64},
        {"0xffffffff", -1}, {"0x100000000", 0}, {"0x00000000000000000001", 1},
    };

    for (const auto &c : cases)
        EXPECT_EQ(parse(c.names, NAME_MASK_NUMBER | NAME_MASK_IGNORE), c.want) << c.names;
    // Without NAME_MASK_NUMBER the same spelling is just an unknown word.
    EXPECT_EQ(parse("0x10", NAME_MASK_IGNORE), 0);

    auto parse_long = [](const char *names) {
        return long_name_mask_delim_opt("test_words", long_words, names, NAME_MASK_DEFAULT_DELIM,
                                        NAME_MASK_NUMBER | NAME_MASK_IGNORE);
    };
    EXPECT_EQ(parse_long("0x100000000 low"), (1L << 32) | 1);
    EXPECT_EQ(parse_long("0xffffffffffffffff"), -1L);
    // One more than 64 bits can hold, so it is refused and not wrapped.
    EXPECT_EQ(parse_long("0x10000000000000000"), 0);
    EXPECT_EQ(parse_long("top"), 1L << 40);
}

TEST_F(name_mask_test, unknown_words_return_warn_or_ignore) {
    // The bit from "one" is lost, and parsing stops before "two".
    EXPECT_EQ(parse("one bogus two", NAME_MASK_RETURN), 0);
    EXPECT_EQ(logged_with_levels(), "1:unknown test_words value \"bogus\" in \"one bogus two\"\n");
    // Each comparison should see only the messages of the calls since the last one.
    log_capture_clear();
    // Warning does not stop the loop: both bad words are logged and 1 | 2 remains.
    EXPECT_EQ(parse("one bogus two junk", NAME_MASK_WARN), 3);
    EXPECT_EQ(logged_with_levels(),
              "1:unknown test_words value \"bogus\" in \"one bogus two junk\"\n"
              "1:unknown test_words value \"junk\" in \"one bogus two junk\"\n");
    log_capture_clear();
    EXPECT_EQ(parse("one bogus", NAME_MASK_IGNORE), 1);
    // RETURN takes precedence over WARN.
    EXPECT_EQ(parse("bogus one", NAME_MASK_RETURN | NAME_MASK_WARN), 0);
    EXPECT_EQ(logged_with_levels(), "1:unknown test_words value \"bogus\" in \"bogus one\"\n");
}

TEST_F(name_mask_test, printing) {
    VSTRING *buf = vstring_alloc(1);
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 0, NAME_MASK_FATAL), "");
    // The bits 1, 2 and 4 are used up one by one, so "both" has nothing left to match.
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 7, NAME_MASK_FATAL), "one two four");
    // Bit 64 prints as its row name "0x8", not as a number.
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 7 | 64 | (1 << 20),
                                   NAME_MASK_FATAL | NAME_MASK_COMMA_DELIM),
                 "one,two,four,0x8,high");
    EXPECT_STREQ(
        str_name_mask_opt(buf, "test_words", words, 5, NAME_MASK_IGNORE | NAME_MASK_PIPE_DELIM),
        "one|four");
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 5,
                                   NAME_MASK_IGNORE | NAME_MASK_PIPE_DELIM | NAME_MASK_COMMA_DELIM),
                 "one,four");
    // Bit 256 has no row, so it follows the names as 0x100.
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 3 | 256, NAME_MASK_NUMBER),
                 "one two 0x100");
    // A number standing alone must lose its trailing comma as well.
    EXPECT_STREQ(
        str_name_mask_opt(buf, "test_words", words, 256, NAME_MASK_NUMBER | NAME_MASK_COMMA_DELIM),
        "0x100");
    EXPECT_STREQ(str_long_name_mask_opt(buf, "test_words", long_words, (1L << 40) | (1L << 41) | 1,
                                        NAME_MASK_NUMBER),
                 "low top 0x20000000000");
    // Printing leftover bits as numbers must not log anything.
    EXPECT_EQ(logged_with_levels(), "");

    // Bit 512 is unknown, so the "one" already found is given up for null.
    EXPECT_EQ(str_name_mask_opt(buf, "test_words", words, 1 | 512, NAME_MASK_RETURN), nullptr);
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 1 | 512, NAME_MASK_WARN), "one");
    EXPECT_STREQ(str_name_mask_opt(buf, "test_words", words, 1 | 512, NAME_MASK_IGNORE), "one");
    // Three calls leave two messages, since the ignoring one is silent.
    EXPECT_EQ(logged_with_levels(), "1:name_mask: unknown test_words bit in mask: 0x200\n"
                                    "1:name_mask: unknown test_words bit in mask: 0x200\n");
    vstring_free(buf);
}

TEST_F(name_mask_test, private_buffer_is_reused) {
    const char *first = str_name_mask_opt(nullptr, "test_words", words, 1, NAME_MASK_FATAL);
    const char *second = str_name_mask_opt(nullptr, "test_words", words, 2, NAME_MASK_FATAL);
    // Both calls wrote to the same buffer, so the first pointer now shows the second result.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "two");
    const char *other =
        str_long_name_mask_opt(nullptr, "test_words", long_words, 1, NAME_MASK_FATAL);
    // The long form must not overwrite what the int form returned.
    EXPECT_NE(other, second);
    EXPECT_STREQ(second, "two");
}

TEST_F(name_mask_test, fatal_and_panic) {
    EXPECT_EXIT(parse("one bogus", NAME_MASK_FATAL), ::testing::ExitedWithCode(1),
                "unknown test_words value \"bogus\" in \"one bogus\"");
    // NAME_MASK_CASELESS says nothing about unknown words, so the call panics even though "one" is
    // valid.
    EXPECT_DEATH(parse("one", NAME_MASK_CASELESS),
                 "name_mask: missing NAME_MASK_FATAL/RETURN/WARN/IGNORE flag");
}
