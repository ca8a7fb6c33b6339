/*
 * Runs local parts through the SMTP and header quoting forms from one table, then checks append
 * mode and the way back from header form. Each helper works in a fresh buffer and returns a
 * std::string copy, made before the buffer is released, so that no table row sees what an earlier
 * one left. The append test shares one buffer between calls on purpose, since what stays in it is
 * the point.
 */
#include "quote_821_local.h"
#include "quote_822_local.h"
#include "scoped.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string q821(const std::string &in, int flags) {
    vstring_ptr buf(vstring_alloc(10));
    return vstring_str(quote_821_local_flags(buf.get(), in.c_str(), flags));
}

std::string q822(const std::string &in, int flags) {
    vstring_ptr buf(vstring_alloc(10));
    return vstring_str(quote_822_local_flags(buf.get(), in.c_str(), flags));
}

std::string unq(const std::string &in) {
    vstring_ptr buf(vstring_alloc(10));
    // Old text that must not show in the result: unquote_822_local() begins by copying the route
    // over it, even when the route is empty.
    vstring_strcpy(buf.get(), "stale");
    return vstring_str(unquote_822_local(buf.get(), in.c_str()));
}

} // namespace

// In this table the forms part in two ways: LF takes a backslash in the SMTP form alone, and a
// route stays outside the quotes in the header form.
TEST(quote_local, both_forms) {
    struct {
        const char *in;
        // Flag 1 lets 8-bit bytes pass bare; 3 also lets "a@b" stand without quotes.
        int flags;
        const char *smtp;
        const char *header;
    } cases[] = {
        {"a b", 1, "\"a b\"", "\"a b\""},
        {"user@dom", 1, "user@dom", "user@dom"},
        {"a.b@dom", 1, "a.b@dom", "a.b@dom"},
        {"a..b@dom", 1, "\"a..b\"@dom", "\"a..b\"@dom"},
        {".a@dom", 1, "\".a\"@dom", "\".a\"@dom"},
        {"a.@dom", 1, "\"a.\"@dom", "\"a.\"@dom"},
        {"@dom", 1, "\"\"@dom", "\"\"@dom"},
        {"", 1, "\"\"", "\"\""},
        {"\xe9t\xe9@dom", 1, "\xe9t\xe9@dom", "\xe9t\xe9@dom"},
        {"\xe9t\xe9@dom", 0, "\"\\\xe9t\\\xe9\"@dom", "\"\\\xe9t\\\xe9\"@dom"},
        {"a\nb@dom", 1, "\"a\\\nb\"@dom", "\"a\nb\"@dom"},
        {"a\rb@dom", 1, "\"a\\\rb\"@dom", "\"a\\\rb\"@dom"},
        {"a\"b\\c@dom", 1, "\"a\\\"b\\\\c\"@dom", "\"a\\\"b\\\\c\"@dom"},
        {"a@b@dom", 1, "\"a@b\"@dom", "\"a@b\"@dom"},
        {"a@b@dom", 3, "a@b@dom", "a@b@dom"},
        {"a<b@dom", 1, "\"a<b\"@dom", "\"a<b\"@dom"},
        {"a\x7f@dom", 1, "\"a\x7f\"@dom", "\"a\x7f\"@dom"},
        // A source route is kept in the header form only.
        {"@r1,@r2:a b@dom", 1, "\"@r1,@r2:a b\"@dom", "@r1,@r2:\"a b\"@dom"},
        {"@r1:user@dom", 1, "\"@r1:user\"@dom", "@r1:user@dom"},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(q821(c.in, c.flags), c.smtp) << c.in;
        EXPECT_EQ(q822(c.in, c.flags), c.header) << c.in;
    }
}

TEST(quote_local, append_keeps_earlier_text) {
    vstring_ptr buf(vstring_alloc(10));
    vstring_strcpy(buf.get(), "to=");
    quote_821_local_flags(buf.get(), "a b@dom", QUOTE_OPT_8BIT | QUOTE_OPT_APPEND);
    EXPECT_STREQ(vstring_str(buf.get()), "to=\"a b\"@dom");
    vstring_strcpy(buf.get(), "to=");
    // "ab" needs no quotes, so this takes the path that copies mbox whole, which must append as
    // well.
    quote_822_local_flags(buf.get(), "ab@dom", QUOTE_OPT_8BIT | QUOTE_OPT_APPEND);
    EXPECT_STREQ(vstring_str(buf.get()), "to=ab@dom");
    quote_822_local_flags(buf.get(), "ab@dom", QUOTE_OPT_8BIT);
    EXPECT_STREQ(vstring_str(buf.get()), "ab@dom");
}

// Quotes vanish wherever they stand before the last '@', so a"b"c" gives abc; those in the domain
// stay, as does a route. A backslash with nothing after it is dropped.
TEST(quote_local, unquote) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"\"a b\"@dom", "a b@dom"},
        {"\"a\\\"b\"@dom", "a\"b@dom"},
        {"a\"b\"c\"@dom", "abc@dom"},
        {"\"\"@dom", "@dom"},
        {"@r1,@r2:\"a b\"@dom", "@r1,@r2:a b@dom"},
        {"@dom", "@dom"},
        {"plain", "plain"},
        {"trailing\\", "trailing"},
        {"\"x\"@\"dom\"", "x@\"dom\""},
    };

    for (const auto &c : cases)
        EXPECT_EQ(unq(c.in), c.out) << c.in;
}
