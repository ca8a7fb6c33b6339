/*
 * Tokenizes whole XCLIENT and XFORWARD lines and hands the tokens to the matching parser, so
 * quoting, xtext decoding and value checks are tested together. Refused lines are compared by
 * their complete reply text. Accepted lines are checked field by field, including the fields that
 * must stay unset.
 */
#include "ingressd.h"
#include "ingressd_xattr.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Parsed {
    int status;
    std::string reply;
};

// A template because the two parsers fill different record types. The tokens belong to the
// tokenizer and last until its next call, so they are parsed before anything else is split.
template <typename Update, typename Parse> Parsed parse(const char *line, Update *out, Parse fn) {
    std::string copy(line);
    INGRESSD_TOKEN *argv;
    int argc = ingressd_token(copy.data(), &argv);
    Parsed result;
    result.status = fn(argc, argv, out, &result.reply);
    return result;
}

TEST(ingressd_xattr, refusals_name_the_attribute) {
    // One character over the limit of 255, and below it one over the protocol limit of 64.
    const std::string long_value(256, 'a');
    const std::string proto_65(65, 'P');

    // A null reply marks the case whose expected text contains proto_65 and so is put together in
    // the loop.
    struct Case {
        std::string line;
        const char *reply;
    } cases[] = {
        {"XCLIENT NAME", "501 5.5.4 Error: attribute=value expected"},
        {"XCLIENT NAME=", "501 5.5.4 Error: attribute=value expected"},
        {"XCLIENT HELO=" + long_value, "501 5.5.4 Error: attribute value too long"},
        {"XCLIENT NAME=ok.example FOO=1", "501 5.5.4 Bad XCLIENT attribute name: FOO"},
        {"XCLIENT NAME=bad..name", "501 5.5.4 Bad NAME syntax: bad..name"},
        {"XCLIENT ADDR=300.1.1.1", "501 5.5.4 Bad ADDR syntax: 300.1.1.1"},
        {"XCLIENT PORT=123456", "501 5.5.4 Bad PORT syntax: 123456"},
        {"XCLIENT PROTO=LMTP", "501 5.5.4 Bad PROTO syntax: LMTP"},
        {"XFORWARD PROTO=" + proto_65, nullptr},
        {"XFORWARD SOURCE=elsewhere", "501 5.5.4 Bad SOURCE syntax: elsewhere"},
        {"XFORWARD ADDR=IPv6:zz", "501 5.5.4 Bad ADDR syntax: IPv6:zz"},
        {"XFORWARD COLOR=red", "501 5.5.4 Bad XFORWARD attribute name: COLOR"},
    };

    for (const Case &c : cases) {
        Parsed got;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (c.line.rfind("XCLIENT", 0) == 0) {
            INGRESSD_XCLIENT_UPDATE up;
            got = parse(c.line.c_str(), &up, ingressd_xclient_parse);
        } else {
            INGRESSD_XFORWARD_UPDATE up;
            got = parse(c.line.c_str(), &up, ingressd_xforward_parse);
        }
        std::string want = c.reply ? c.reply : "501 5.5.4 Bad PROTO syntax: " + proto_65;
        EXPECT_EQ(got.status, -1) << c.line;
        EXPECT_EQ(got.reply, want) << c.line;
    }
}

TEST(ingressd_xattr, xclient_values) {
    INGRESSD_XCLIENT_UPDATE up;
    // HELO takes three steps: the tokenizer keeps "<c>" in the same token, "+20" decodes to a
    // blank, and then the blank and both brackets become "?", giving "a?b?c?".
    Parsed got = parse("XCLIENT name=[TEMPUNAVAIL] ADDR=IPv6:2001:db8::1 PROTO=esmtp "
                       "HELO=a+20b<c> LOGIN=[UNAVAILABLE]",
                       &up, ingressd_xclient_parse);
    ASSERT_EQ(got.status, 0) << got.reply;
    EXPECT_EQ(*up.name, "unknown");
    EXPECT_EQ(up.name_status, INGRESSD_PEER_CODE_TEMP);
    // NAME fills in the reverse name only when it is a real host name, and here it is a temporary
    // failure.
    EXPECT_FALSE(up.reverse_name.has_value());
    EXPECT_EQ(*up.addr, "2001:db8::1");
    EXPECT_EQ(*up.rfc_addr, "IPv6:2001:db8::1");
    EXPECT_EQ(up.addr_family, AF_INET6);
    EXPECT_EQ(*up.protocol, "ESMTP");
    EXPECT_EQ(*up.helo_name, "a?b?c?");
    EXPECT_TRUE(up.got_login);
    EXPECT_FALSE(up.login.has_value());
    EXPECT_FALSE(up.port.has_value());
}

TEST(ingressd_xattr, xforward_values_and_flags) {
    INGRESSD_XFORWARD_UPDATE up;
    // "+3B" decodes to a semicolon, which is then replaced, so IDENT ends as "Q?ID".
    Parsed got = parse("XFORWARD NAME=[unavailable] ADDR=10.1.2.3 SOURCE=[UNAVAILABLE] "
                       "IDENT=Q+3BID HELO=[UNAVAILABLE]",
                       &up, ingressd_xforward_parse);
    ASSERT_EQ(got.status, 0) << got.reply;
    // The SOURCE attribute shows up as the DOMAIN bit. HELO has its bit set although its value is
    // absent.
    EXPECT_EQ(up.flags, INGRESSD_XFORWARD_FLAG_NAME | INGRESSD_XFORWARD_FLAG_ADDR |
                            INGRESSD_XFORWARD_FLAG_DOMAIN | INGRESSD_XFORWARD_FLAG_IDENT |
                            INGRESSD_XFORWARD_FLAG_HELO);
    EXPECT_EQ(up.name, "unknown");
    EXPECT_EQ(up.addr, "10.1.2.3");
    EXPECT_EQ(up.domain, "local");
    EXPECT_EQ(*up.ident, "Q?ID");
    EXPECT_FALSE(up.helo_name.has_value());
}

} // namespace
