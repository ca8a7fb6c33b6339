/*
 * Runs tables of inputs through unescape and escape and compares the complete results. Within each
 * test one buffer serves all the cases, so output left over from an earlier case would show up as
 * a mismatch. Unescaped results are compared by length because they can contain null bytes, while
 * escaped ones are compared as C strings.
 */
#include "escape.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string content(VSTRING *vp) {
    return std::string(vstring_str(vp), VSTRING_LEN(vp));
}

} // namespace

TEST(escape, unescape_sequences) {
    struct {
        const char *text;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        {"\\101", "A"},
        {"\\1012", "A2"}, // at most three octal digits
        {"\\7x", "\7x"},
        {"\\0", std::string(1, '\0')},
        {"\\477", "?"}, // 0477 & 0xff == 077
        {"\\8\\q\\\\\\\"", "8q\\\""},
        {"end\\", "end"}, // a trailing backslash is dropped
    };

    // Starting with a tiny buffer makes the longer cases depend on the string growing as
    // characters are added.
    VSTRING *result = vstring_alloc(1);
    for (const auto &c : cases) {
        EXPECT_EQ(unescape(result, c.text), result);
        EXPECT_EQ(content(result), c.want) << c.text;
        EXPECT_EQ(vstring_end(result)[0], 0) << c.text;
    }
    vstring_free(result);
}

TEST(escape, escape_for_display) {
    struct {
        // Held as std::string so that the case with a leading null byte keeps its full length of
        // 2.
        std::string data;
        const char *want;
    } cases[] = {
        {"plain text~", "plain text~"},
        {"a\\b", "a\\\\b"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"\x01"
         "5",
         "\\0015"}, // a digit follows: three digits
        {"\x01x", "\\1x"},
        {"\xe9", "\\233"},
        {std::string("\0\x7f", 2), "\\0\\127"},
        {"\x1b"
         "9",
         "\\0279"},
    };

    VSTRING *result = vstring_alloc(1);
    for (const auto &c : cases) {
        EXPECT_STREQ(
            vstring_str(escape(result, c.data.data(), static_cast<ssize_t>(c.data.size()))), c.want)
            << c.want;
    }
    // The look-ahead stays within the given length.
    EXPECT_STREQ(vstring_str(escape(result,
                                    "\x01"
                                    "5",
                                    1)),
                 "\\1");
    vstring_free(result);
}
