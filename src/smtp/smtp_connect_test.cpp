/*
 * Runs smtp_parse_destination() over two tables of destination strings: forms that must split into
 * host and port, and forms that must be refused with a reason. Both tests pass "smtp" as the
 * default service and reuse one reason buffer for their cases.
 */
#include "mymalloc.h"
#include "smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

TEST(SmtpParseDestination, SplitsHostAndPort) {
    const struct {
        const char *dest;
        const char *host;
        unsigned port;
    } cases[] = {
        {"mx.test", "mx.test", 25},       {"mx.test:587", "mx.test", 587},
        {"[127.0.0.2]", "127.0.0.2", 25}, {"[127.0.0.2]:2525", "127.0.0.2", 2525},
        {"[ipv6:::1]:24", "::1", 24},     {"mx.test:submission", "mx.test", 587},
    };

    VSTRING *why = vstring_alloc(10);
    for (const auto &c : cases) {
        char *host;
        unsigned port = 0;
        char *buf = smtp_parse_destination(c.dest, "smtp", &host, &port, why);
        // A refused destination ends the test here, before the unset host is read.
        ASSERT_NE(buf, nullptr) << c.dest << ": " << vstring_str(why);
        EXPECT_STREQ(host, c.host) << c.dest;
        // The port arrives in network byte order. "mx.test" names none and gets 25 from the
        // default service.
        EXPECT_EQ(ntohs(port), c.port) << c.dest;
        myfree(buf);
    }
    vstring_free(why);
}

TEST(SmtpParseDestination, RefusesWhatCannotBeReached) {
    const struct {
        const char *dest;
        const char *why;
    } cases[] = {
        {"[x", "in server description: [x"},
        {"h.test:99999", "bad network port in destination: h.test:99999"},
        {"h.test:0", "bad network port in destination: h.test:0"},
        {"h.test:nosuch", "unknown service: nosuch/tcp"},
    };

    VSTRING *why = vstring_alloc(10);
    for (const auto &c : cases) {
        char *host;
        unsigned port;
        EXPECT_EQ(smtp_parse_destination(c.dest, "smtp", &host, &port, why), nullptr) << c.dest;
        // A substring match, so other text may surround the expected reason.
        EXPECT_NE(std::string(vstring_str(why)).find(c.why), std::string::npos)
            << c.dest << ": " << vstring_str(why);
    }
    vstring_free(why);
}
