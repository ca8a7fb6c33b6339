/*
 * Tests address patterns by round trip: a pattern is compiled to byte code, run against an address
 * and dumped back to text. The compile() helper yields either saved byte code, which the caller
 * releases with myfree(), or an error text; matches() runs the code on four octets. The last test
 * bypasses the parser and gives the executor hand-made byte code.
 */
#include "ip_match.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Compiles a pattern; returns the saved byte code, or null and sets error.
char *compile(const char *pattern, std::string *error) {
    VSTRING *buf = vstring_alloc(10);
    // The parser gets a writable copy of the pattern. A non-null result is an error text, copied
    // into *error before the buffer is freed, so the caller does not depend on storage local to
    // this function.
    std::string text = pattern;
    char *result = ip_match_parse(buf, text.data());
    char *code = nullptr;
    if (result != nullptr)
        *error = result;
    else
        code = ip_match_save(buf);
    vstring_free(buf);
    return code;
}

bool matches(const char *code, unsigned a, unsigned b, unsigned c, unsigned d) {
    char addr[4] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                    static_cast<char>(d)};
    return ip_match_execute(code, addr) == 1;
}

} // namespace

TEST(ip_match, matching_and_dump) {
    struct {
        const char *pattern;
        const char *dump;
        unsigned addr[4];
        bool want;
    } cases[] = {
        {"127.0.0.[2;4..6]", "127.0.0.[2;4..6]", {127, 0, 0, 5}, true},
        {"127.0.0.[2;4..6]", "127.0.0.[2;4..6]", {127, 0, 0, 3}, false},
        {"127.0.0.[2;4..6]", "127.0.0.[2;4..6]", {127, 0, 0, 2}, true},
        {"[127.0.0.2]", "127.0.0.2", {127, 0, 0, 2}, true},
        {"127.0.0.2", "127.0.0.2", {127, 0, 0, 3}, false},
        {"[127.0.0.[2;3]]", "127.0.0.[2;3]", {127, 0, 0, 3}, true},
        {"[0..255].0.0.0", "[0..255].0.0.0", {200, 0, 0, 0}, true},
        {"0.0.0.0", "0.0.0.0", {0, 0, 0, 0}, true},
        {"[1;2].[3..3].4.[5;6;7]", "[1;2].[3..3].4.[5;6;7]", {2, 3, 4, 7}, true},
        {"[1;2].[3..3].4.[5;6;7]", "[1;2].[3..3].4.[5;6;7]", {2, 4, 4, 7}, false},
        {"255.255.255.[93;91]", "255.255.255.[93;91]", {255, 255, 255, 91}, true},
    };

    VSTRING *printable = vstring_alloc(10);
    for (const auto &c : cases) {
        std::string error;
        char *code = compile(c.pattern, &error);
        ASSERT_NE(code, nullptr) << c.pattern << ": " << error;
        EXPECT_EQ(matches(code, c.addr[0], c.addr[1], c.addr[2], c.addr[3]), c.want) << c.pattern;
        EXPECT_STREQ(ip_match_dump(printable, code), c.dump);
        myfree(code);
    }
    vstring_free(printable);
}

TEST(ip_match, parse_errors_show_the_position) {
    // The > and < marks enclose the input at which parsing stopped. For "127.0.0.[5..4]" that is
    // the 4, which is below the range's start; for "1.2.3" it is empty because the input ran out.
    struct {
        const char *pattern, *error;
    } cases[] = {
        {"127.0.0.[5..4]", "numeric range error at \"127.0.0.[5..>4<]\""},
        {"127.0.0.[5.4]", "numeric range error at \"127.0.0.[5.>4<]\""},
        {"256.0.0.1", "need decimal number 0..255 or \"[\" at \">256<.0.0.1\""},
        {"1.2.3.99999999999", "need decimal number 0..255 or \"[\" at \"1.2.3.>99999999999<\""},
        {"1.2.3.[4..99999999999]", "numeric range error at \"1.2.3.[4..>99999999999<]\""},
        {"1.2.3.[256]", "need decimal number 0..255 at \"1.2.3.[>256<]\""},
        {"1.2.3.4.5", "garbage after pattern at \"1.2.3.4>.<5\""},
        {"1.2.3", "need \".\" at \"1.2.3><\""},
        {"1.2.3;4", "need \".\" at \"1.2.3>;<4\""},
        {"1.2.3.[4;x]", "need decimal number 0..255 at \"1.2.3.[4;>x<]\""},
        {"1.2.3.[4", "need \";\" or \"]\" at \"1.2.3.[4><\""},
        {"1.2.3.N", "need decimal number 0..255 or \"[\" at \"1.2.3.>N<\""},
        {"[1.2.3.4", "missing \"]\" character"},
        {"", "empty address pattern"},
        {"[]", "empty address pattern"},
    };

    for (const auto &c : cases) {
        std::string error;
        char *code = compile(c.pattern, &error);
        EXPECT_EQ(code, nullptr) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
}

TEST(ip_match, malformed_byte_code_panics) {
    const char bad_header[] = {1, 'N', 1, 0};
    char addr[4] = {1, 2, 3, 4};
    EXPECT_DEATH(ip_match_execute(bad_header, addr),
                 "ip_match_execute: malformed byte-code header \\(decimal 1\\)");
    // The leading 2 passes the header check and the address starts with 1, the value after 'N', so
    // execution gets as far as 'X' (decimal 88).
    const char bad_code[] = {2, 'N', 1, 'X', 0};
    EXPECT_DEATH(ip_match_execute(bad_code, addr),
                 "ip_match_execute: unexpected byte code \\(decimal 88\\) after \"2 78 1 \"");
}
