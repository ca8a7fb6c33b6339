/*
 * Feeds command lines to the tokenizer and compares the words and status values that come back.
 * The helper copies both out of the tokenizer's own array, which the next call overwrites, so a
 * test can hold one result while it makes another. The cases run from ordinary splitting through
 * blank lines and unclosed quoting to growth and reuse of the array.
 */
#include "ingressd_token.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Tokens {
    std::vector<std::string> text;
    std::vector<int> tokval;
};

Tokens split(const char *line) {
    // The tokenizer takes a plain char pointer, so the literal is copied to a writable string
    // first.
    std::string copy(line);
    INGRESSD_TOKEN *argv;
    Tokens result;
    int argc = ingressd_token(copy.data(), &argv);

    for (int n = 0; n < argc; n++) {
        result.text.emplace_back(argv[n].strval);
        result.tokval.push_back(argv[n].tokval);
    }
    return result;
}

using Words = std::vector<std::string>;

} // namespace

// Only "to:" and "from:" split at the colon, so "NAME:foo" stays whole, while "Subject:" ends at
// the blank after it. Quotes, brackets and backslashes stay in the token text.
TEST(IngressdToken, Splits) {
    const struct {
        const char *line;
        Words words;
    } cases[] = {
        {"MAIL FROM:<a b@example.com>", {"MAIL", "FROM:", "<a b@example.com>"}},
        {"MAIL FROM: <a@example.com>", {"MAIL", "FROM:", "<a@example.com>"}},
        {"mail from:<a@example.com> SIZE=10", {"mail", "from:", "<a@example.com>", "SIZE=10"}},
        {"RCPT To:<x@y>", {"RCPT", "To:", "<x@y>"}},
        {"RCPT TO:x@y", {"RCPT", "TO:", "x@y"}},
        {"MAIL FROM:<\"a>b\"@example.com>", {"MAIL", "FROM:", "<\"a>b\"@example.com>"}},
        {"XCLIENT NAME:foo", {"XCLIENT", "NAME:foo"}},
        {"Subject: hello", {"Subject:", "hello"}},
        {"  NOOP \t  ", {"NOOP"}},
        {"EHLO a\\ b", {"EHLO", "a\\ b"}},
        {"HELO \"x y\" z", {"HELO", "\"x y\"", "z"}},
        {"VRFY <a<b>c>", {"VRFY", "<a<b>c>"}},
        {"EHLO trailing\\", {"EHLO", "trailing\\"}},
    };

    for (const auto &c : cases) {
        Tokens t = split(c.line);
        EXPECT_EQ(t.text, c.words) << c.line;
        for (int v : t.tokval)
            EXPECT_EQ(v, SMTP_TOK_OK) << c.line;
    }
}

TEST(IngressdToken, EmptyLinesHaveNoTokens) {
    for (const char *line : {"", " ", " \t  "})
        EXPECT_TRUE(split(line).text.empty()) << '"' << line << '"';
}

// In the second line the quote opens inside the brackets, so neither ">" closes anything and both
// parts are still open at the end.
TEST(IngressdToken, OpenQuotingMarksTheLastToken) {
    for (const char *line : {"MAIL FROM:<a@b", "MAIL FROM:<\"a>@b>", "HELO \"open"}) {
        Tokens t = split(line);
        // Calling back() on an empty vector is undefined, hence the assertion that stops the test
        // first.
        ASSERT_FALSE(t.tokval.empty()) << line;
        EXPECT_EQ(t.tokval.back(), SMTP_TOK_ERROR) << line;
    }
}

TEST(IngressdToken, ManyTokensGrowTheArray) {
    std::string line;
    for (int n = 0; n < 50; n++)
        line += "w" + std::to_string(n) + " ";
    Tokens t = split(line.c_str());
    ASSERT_EQ(t.text.size(), 50u);
    EXPECT_EQ(t.text[49], "w49");
    // The array is reused: a short line after a long one.
    EXPECT_EQ(split("QUIT").text, Words{"QUIT"});
}
