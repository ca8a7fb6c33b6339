/*
 * Splits header values with header_token() and compares the tokens, written as "type:text", and
 * the place where parsing stopped. tokens_of() makes one call and moves the caller's pointer, so
 * repeated calls walk through a value part by part.
 */
#include "header_token.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// "type:text" per token of one call, or "-1".
std::vector<std::string> tokens_of(const char **ptr, ssize_t token_len, const char *specials,
                                   int terminator) {
    // Bounds token_len: no case may ask for more than 8.
    HEADER_TOKEN token[8];
    VSTRING *buf = vstring_alloc(10);
    std::vector<std::string> out;
    ssize_t count = header_token(token, token_len, buf, ptr, specials, terminator);
    if (count < 0)
        out.push_back("-1");
    for (ssize_t n = 0; n < count; ++n) {
        // A special or control character is its own type, so "/" shows up as "/:/".
        std::string type = token[n].type == HEADER_TOKEN_WORD ? "W"
                           : token[n].type == HEADER_TOKEN_QUOTED
                               ? "Q"
                               : std::string(1, static_cast<char>(token[n].type));
        // The value points into buf, so the text is copied here before buf is freed.
        out.push_back(type + ":" + token[n].u.value);
    }
    vstring_free(buf);
    return out;
}

using tokens = std::vector<std::string>;

} // namespace

TEST(header_token, content_type_parameters) {
    // The first call ends after the ";". The second finds no further ";" and reads to the end,
    // skipping the comment, so the third has nothing left and gives -1.
    const char *ptr = "text/plain; charset=\"us-ascii\" (comment)";
    const char *specials = HEADER_TOKEN_RFC2045_SPECIALS;
    EXPECT_EQ(tokens_of(&ptr, 3, specials, ';'), (tokens{"W:text", "/:/", "W:plain"}));
    EXPECT_EQ(tokens_of(&ptr, 3, specials, ';'), (tokens{"W:charset", "=:=", "Q:us-ascii"}));
    EXPECT_EQ(tokens_of(&ptr, 3, specials, ';'), (tokens{"-1"}));
}

// Each row is a single call. An empty want means a count of 0, which differs from the "-1" for
// used-up input.
TEST(header_token, table) {
    struct {
        const char *input;
        ssize_t token_len;
        const char *specials; // null: RFC 822
        int terminator;
        tokens want;
        const char *rest; // what *ptr points to afterwards
    } cases[] = {
        // RFC 822: "/" and "=" are word characters, "." is special.
        {"text/plain; a=b", 8, nullptr, 0, {"W:text/plain", ";:;", "W:a=b"}, ""},
        {"a.b@c", 8, nullptr, 0, {"W:a", ".:.", "W:b", "@:@", "W:c"}, ""},
        // Without a terminator parsing stops after token_len tokens.
        {"a b c d", 2, nullptr, 0, {"W:a", "W:b"}, " c d"},
        // With one it reads on to the terminator, storing nothing more.
        {"a b c d; e", 2, nullptr, ';', {"W:a", "W:b"}, " e"},
        {" ; x", 3, nullptr, ';', {}, " x"},
        {"", 3, nullptr, ';', {"-1"}, ""},
        {" \t\r\n (only (nested) \\) comment)", 3, nullptr, 0, {"-1"}, ""},
        {"a(b)c", 3, nullptr, 0, {"W:a", "W:c"}, ""},
        {"\"a\\\"b\\\\c\"", 3, nullptr, 0, {"Q:a\"b\\c"}, ""},
        {"\"unclosed", 3, nullptr, 0, {"Q:unclosed"}, ""},
        {"\"\"", 3, nullptr, 0, {"Q:"}, ""},
        // A folded quoted string loses the blanks before the line break.
        {"\"foo \t\r\n bar\"", 3, nullptr, 0, {"Q:foo bar"}, ""},
        {"\"  \n x\"", 3, nullptr, 0, {"Q: x"}, ""},
        {"a\001b", 3, nullptr, 0, {"W:a", "\001:\001", "W:b"}, ""},
        {"\x80\xff x", 3, nullptr, 0, {"W:\x80\xff", "W:x"}, ""},
    };

    for (const auto &c : cases) {
        const char *ptr = c.input;
        EXPECT_EQ(tokens_of(&ptr, c.token_len, c.specials, c.terminator), c.want) << c.input;
        // Must follow the call above, which moved ptr. A stop at a terminator leaves it just after
        // that character, a full array just after the last token.
        EXPECT_STREQ(ptr, c.rest) << c.input;
    }
}
