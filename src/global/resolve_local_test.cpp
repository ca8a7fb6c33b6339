/*
 * Checks which domains count as local and how address literals are parsed. The tests for names set
 * var_mydest and then call resolve_local_init, because the list would otherwise keep the earlier
 * setting. The test for own addresses runs in a child process and compares what the child prints.
 * The literal test runs each text twice, once with warnings wanted and once without.
 */
#include "inet_proto.h"
#include "log_capture.h"
#include "mail_params.h"
#include "resolve_local.h"
#include "test_support.h"
#include "valid_mailhost_addr.h"

#include <gtest/gtest.h>
#include <string>

TEST(resolve_local, names_in_mydestination) {
    var_mydest = const_cast<char *>("here.example, localhost");
    resolve_local_init();

    // The dotted rows pin down the trimming: one final dot is ignored, while two dots, a lone dot
    // and the empty string are not local. The "sub" row shows that a listed domain does not cover
    // its subdomains.
    struct {
        const char *domain;
        int local;
    } cases[] = {
        {"here.example", 1},
        {"HERE.example", 1},
        {"here.example.", 1},
        {"here.example..", 0},
        {"", 0},
        {".", 0},
        {"elsewhere", 0},
        {"sub.here.example", 0},
        {"localhost", 1},
    };

    for (const auto &c : cases)
        EXPECT_EQ(resolve_local(c.domain), c.local) << c.domain;
}

TEST(resolve_local, table_error_is_returned) {
    log_capture_start();
    var_mydest = const_cast<char *>("fail:mydestination");
    resolve_local_init();
    EXPECT_LT(resolve_local("here.example"), 0);
    // The list built here replaces the failing one together with its error state, so the same name
    // now gives 1.
    var_mydest = const_cast<char *>("here.example");
    resolve_local_init();
    EXPECT_EQ(resolve_local("here.example"), 1);
}

TEST(resolve_local, own_address_literals) {
    // The interface lists are built once per process.
    child_result r = run_in_child([] {
        inet_proto_init(VAR_INET_PROTOCOLS, "ipv4");
        var_inet_interfaces = const_cast<char *>(INET_INTERFACES_ALL);
        var_proxy_interfaces = const_cast<char *>("192.0.2.7");
        var_mydest = const_cast<char *>("here.example");
        resolve_local_init();
        // The second literal shows that a final dot is dropped before the brackets are checked.
        // The third is local only through var_proxy_interfaces. The fourth is well formed but
        // belongs to no interface, and the fifth is no address, since 256 does not fit in one
        // byte.
        printf("%d %d %d %d %d\n", resolve_local("[127.0.0.1]"), resolve_local("[127.0.0.1]."),
               resolve_local("[192.0.2.7]"), resolve_local("[192.0.2.8]"),
               resolve_local("[127.0.0.256]"));
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out, "1 1 1 0 0\n");
}

TEST(valid_mailhost_addr, literals) {
    log_capture_start();

    struct {
        const char *text;
        int valid;
        const char *warning;
    } cases[] = {
        {"[1.2.3.4]", 1, nullptr},
        {"[IPv6:::1]", 1, nullptr},
        {"[ipv6:2001:db8::1]", 1, nullptr},
        {"[::1]", 0, nullptr},
        {"1.2.3.4", 0, "valid_mailhost_literal: '[' expected at start: 1.2.3.4"},
        {"[1.2.3.4", 0, "valid_mailhost_literal: ']' expected at end: [1.2.3.4"},
        {"[1.2.3.4]x", 0, "valid_mailhost_literal: unexpected text after ']': [1.2.3.4]x"},
        {"[IPv6:1111:2222:3333:4444:5555:6666:123.123.123.123]", 0,
         "valid_mailhost_literal: too much text: "
         "[IPv6:1111:2222:3333:4444:5555:6666:123.123.123.123]"},
        {"[1.2.3]", 0, nullptr},
    };

    for (const auto &c : cases) {
        // Without this, last_logged could return a message from the row before.
        log_capture_clear();
        EXPECT_EQ(valid_mailhost_literal(c.text, 1), c.valid) << c.text;
        if (c.warning) {
            EXPECT_EQ(last_logged(), c.warning) << c.text;
        } else if (!c.valid) {
            // A rejected text with no expected wording must still cause some warning; only its
            // text is left open.
            EXPECT_FALSE(logged_texts(MSG_WARN).empty()) << c.text;
        }
        // With the second argument 0 the same text must stay silent, even when it is rejected.
        log_capture_clear();
        valid_mailhost_literal(c.text, 0);
        EXPECT_TRUE(logged_texts(MSG_WARN).empty()) << c.text;
    }
    // This function takes the text without brackets and returns the part after the "IPv6:" tag. An
    // IPv6 address without the tag is refused, which gives a null pointer.
    EXPECT_STREQ(valid_mailhost_addr("IPv6:::1", 0), "::1");
    EXPECT_EQ(valid_mailhost_addr("::1", 0), nullptr);
}
