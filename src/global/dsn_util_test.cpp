// dsn_util_test.cpp - recognising, splitting and defaulting status codes.
#include "dsn_util.h"
#include "log_capture.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(dsn_util, valid_finds_the_code_length) {
    struct {
        const char *text;
        ssize_t want;
    } cases[] = {
        {"4.7.1 try later", 5},
        {"5.123.456", 9},
        {"2.0.0", 5},
        {"5.1.1\tx", 5},
        {"3.1.1", 0},
        {"5.1 x", 0},
        {"5.1.1234", 0},
        {"5.1.1-", 0},
        {"5.1.1\xc3", 0},
        {"", 0},
        {"5", 0},
        {"5..1", 0},
        {"5.1.", 0},
        {" 5.1.1", 0},
        {"51.1.1", 0},
        {"5.1111.1", 0},
    };

    for (const auto &c : cases)
        EXPECT_EQ(dsn_valid(c.text), c.want) << c.text;
}

TEST(dsn_util, split_takes_the_code_or_the_default) {
    struct {
        const char *text;
        const char *code;
        const char *rest;
    } cases[] = {
        {"  550 5.1.1 no such user", "4.0.0", "550 5.1.1 no such user"},
        {"5.1.1   user unknown", "5.1.1", "user unknown"},
        {"5.1.1", "5.1.1", ""},
        {"\t2.0.0 ok ", "2.0.0", "ok "},
        {"", "4.0.0", ""},
    };

    for (const auto &c : cases) {
        DSN_SPLIT split;
        EXPECT_EQ(dsn_split(&split, "4.0.0 default text", c.text), &split);
        EXPECT_STREQ(split.dsn.data, c.code) << c.text;
        EXPECT_STREQ(split.text, c.rest) << c.text;
    }
    std::string text = "  550 x";
    DSN_SPLIT split;
    dsn_split(&split, "4.0.0", text.c_str());
    EXPECT_EQ(split.text, text.c_str() + 2) << "a pointer into the caller's text";
}

TEST(dsn_util, split_with_a_bad_default_panics) {
    log_capture_start(log_echo::text, MSG_PANIC);
    DSN_SPLIT split;
    EXPECT_DEATH(dsn_split(&split, "4.0", "no code"), "dsn_split: bad default status \"4.0\"");
}

TEST(dsn_util, prepend_puts_the_code_in_front) {
    struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"4.2.2 mailbox full", "4.2.2 mailbox full"},
        {"mailbox full", "5.0.0 mailbox full"},
        {"  4.2.2   full", "4.2.2 full"},
    };

    for (const auto &c : cases) {
        char *got = dsn_prepend("5.0.0", c.text);
        EXPECT_STREQ(got, c.want) << c.text;
        myfree(got);
    }
}

} // namespace
