/*
 * Drives host_port() through a table of texts, defaults and expected results, then checks that
 * defaults come back as the caller's own pointers. In the table, a null def_host or def_service
 * means that no default is given. A non-null error means that only the error text is compared, not
 * host and port. Each text is copied into a writable buffer first, since host_port() cuts it up in
 * place.
 */
#include "host_port.h"

#include <gtest/gtest.h>
#include <string>

TEST(host_port, forms_defaults_and_errors) {
    // A text without brackets or colon is ambiguous, and the defaults decide: "25" with only
    // def_host is the port, "host.example" with only def_service is the host, and "word" with both
    // yields both defaults.
    struct {
        const char *text, *def_host, *def_service;
        const char *host, *port, *error;
    } cases[] = {
        {"[IPv6:2001:db8::1]:25", nullptr, nullptr, "2001:db8::1", "25", nullptr},
        {"[ipv6:2001:db8::1]", nullptr, "smtp", "2001:db8::1", "smtp", nullptr},
        {"[mail.example.com]", nullptr, "smtp", "mail.example.com", "smtp", nullptr},
        {"[mail.example.com]:", nullptr, "smtp", "mail.example.com", "smtp", nullptr},
        {"[10.0.0.1]:587", nullptr, nullptr, "10.0.0.1", "587", nullptr},
        {"[2001:db8::1]:25", nullptr, nullptr, "2001:db8::1", "25", nullptr},
        {":25", "localhost", nullptr, "localhost", "25", nullptr},
        {"mail.example.com:", nullptr, "smtp", "mail.example.com", "smtp", nullptr},
        {"host.example:smtp", nullptr, nullptr, "host.example", "smtp", nullptr},
        {"word", "localhost", "smtp", "localhost", "smtp", nullptr},
        {"25", "localhost", nullptr, "localhost", "25", nullptr},
        {"host.example", nullptr, "smtp", "host.example", "smtp", nullptr},
        {"[mail.example.com", nullptr, "smtp", nullptr, nullptr, "missing \"]\""},
        {"[mail.example.com]x", nullptr, "smtp", nullptr, nullptr, "garbage after \"]\""},
        {"[IPv6:1.2.3.4]", nullptr, "smtp", nullptr, nullptr, "malformed IPv6 address"},
        {":25", nullptr, nullptr, nullptr, nullptr, "missing host information"},
        {"", nullptr, nullptr, nullptr, nullptr, "missing host information"},
        {"host.example:", nullptr, nullptr, nullptr, nullptr, "missing service information"},
        {"host:25x", nullptr, nullptr, nullptr, nullptr, "garbage after numerical service"},
        {"bad_host!:25", nullptr, nullptr, nullptr, nullptr,
         "valid hostname or network address required"},
        {"[]:25", nullptr, nullptr, nullptr, nullptr, "valid hostname or network address required"},
        {"2001:db8::1", nullptr, nullptr, nullptr, nullptr,
         "valid hostname or network address required"},
    };

    for (const auto &c : cases) {
        // Declared inside the loop so that it stays alive for the comparisons below, as host and
        // port may point into it.
        std::string buf = c.text;
        const char *host = nullptr, *port = nullptr;
        const char *error = host_port(buf.data(), &host, c.def_host, &port, c.def_service);
        if (c.error != nullptr) {
            EXPECT_STREQ(error, c.error) << c.text;
            continue;
        }
        EXPECT_EQ(error, nullptr) << c.text << ": " << error;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_STREQ(port, c.port) << c.text;
    }
}

TEST(host_port, defaults_are_returned_as_given) {
    // A default is never checked, and the caller gets the same pointer back.
    const char *def_host = "not a valid host!";
    // The same "25x" taken from the text would give "garbage after numerical service".
    const char *def_port = "25x";
    // Both sides of the colon are empty, so both defaults are used.
    std::string buf = ":";
    const char *host, *port;
    EXPECT_EQ(host_port(buf.data(), &host, def_host, &port, def_port), nullptr);
    // EXPECT_EQ on these pointers compares addresses, where EXPECT_STREQ would accept an equal
    // copy.
    EXPECT_EQ(host, def_host);
    EXPECT_EQ(port, def_port);
}
