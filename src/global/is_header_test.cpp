#include "is_header.h"

#include <gtest/gtest.h>
#include <string>

TEST(is_header, names_table) {
    struct {
        std::string text;
        ssize_t len; // -1: up to the NUL
        ssize_t want;
    } cases[] = {
        {"Subject: x", -1, 7},
        {"Subject : x", -1, 7},
        {"Subject \t: x", -1, 7},
        {"X-a.b_c!: x", -1, 8},
        {"x:", -1, 1},
        {"Subject: x", 8, 7}, // the colon is the last byte within the length
        {"Subject: x", 7, 0}, // the colon lies past the length
        {" x: y", -1, 0},
        {"\tx: y", -1, 0},
        {"a b: c", -1, 0},
        {": x", -1, 0},
        {"Subject", -1, 0},
        {"", -1, 0},
        {"Sub\x80ject: x", -1, 0},
        {"Sub\x7fject: x", -1, 0},
        {"Sub\x01ject: x", -1, 0},
        {std::string("Sub\0ject: x", 11), 11, 0},
    };

    for (const auto &c : cases)
        EXPECT_EQ(is_header_buf(c.text.data(), c.len), c.want) << c.text;
    EXPECT_EQ(is_header("To: a"), 2);
}
