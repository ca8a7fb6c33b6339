/*
 * Runs fixed strings through quoting and unquoting, feeds malformed escapes to hex_unquote(), and
 * ends with a round trip of the nonzero byte values. The buffers are reused, so each call has to
 * replace what the previous one left.
 */
#include "hex_quote.h"

#include <gtest/gtest.h>
#include <string>

TEST(hex_quote, quote_and_unquote) {
    struct {
        const char *plain;
        const char *quoted;
    } cases[] = {
        {"", ""},
        {"user@example.com", "user@example.com"},
        {"a b%c\xe9", "a%20b%25c%E9"},
        {"tab\there\r\n", "tab%09here%0D%0A"},
        {"del\x7f\x01", "del%7F%01"},
        {"=:+~", "=:+~"},
    };

    VSTRING *buf = vstring_alloc(1);
    for (const auto &c : cases) {
        EXPECT_STREQ(vstring_str(hex_quote(buf, c.plain)), c.quoted);
        // The input is the table's string rather than buf, since hex_unquote() writes its result
        // while still reading the text.
        ASSERT_NE(hex_unquote(buf, c.quoted), nullptr) << c.quoted;
        EXPECT_STREQ(vstring_str(buf), c.plain);
    }
    // Either case of hex digit is accepted.
    ASSERT_NE(hex_unquote(buf, "%e9%E9%4a"), nullptr);
    EXPECT_STREQ(vstring_str(buf), "\xe9\xe9J");
    // Covers escapes cut off after the percent sign or after one digit, and a non-hex character in
    // either position.
    for (const char *bad : {"%", "abc%4", "%4", "%zz", "%4g", "100%"})
        EXPECT_EQ(hex_unquote(buf, bad), nullptr) << bad;

    // Every byte value 1..255 survives the round trip.
    std::string all;
    // Starts at 1 because a zero byte would end the C string.
    for (int i = 1; i < 256; i++)
        all.push_back(static_cast<char>(i));
    VSTRING *quoted = vstring_alloc(1);
    hex_quote(quoted, all.c_str());
    ASSERT_NE(hex_unquote(buf, vstring_str(quoted)), nullptr);
    EXPECT_EQ(std::string(vstring_str(buf)), all);
    vstring_free(quoted);
    vstring_free(buf);
}
