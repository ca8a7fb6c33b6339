/*
 * Compares the network list built from made-up interfaces with the expected text. A helper turns
 * pairs of address and netmask texts into two parallel address lists, runs mynetworks_build on
 * them in a given style and returns the text as a string. The same helper runs in child processes
 * for settings and addresses that end the program.
 */
#include "inet_addr_list.h"
#include "mail_conf_testing.h"
#include "mynetworks.h"
#include "vstring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// A colon in the text selects IPv6. The function returns void because the ASSERT macros need that;
// a failed one leaves this function but not its caller.
void append(INET_ADDR_LIST *list, const char *text) {
    // Zeroed, so that fields the text does not set, such as port and scope, hold no stray values.
    struct sockaddr_storage ss = {};
    if (strchr(text, ':')) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
    }
    inet_addr_list_append(list, reinterpret_cast<struct sockaddr *>(&ss));
}

// The networks of (address, netmask) pairs in one style.
std::string networks(const std::vector<std::pair<const char *, const char *>> &interfaces,
                     const char *style) {
    INET_ADDR_LIST addrs;
    INET_ADDR_LIST masks;
    VSTRING *buf = vstring_alloc(10);

    inet_addr_list_init(&addrs);
    inet_addr_list_init(&masks);
    for (const auto &[addr, mask] : interfaces) {
        append(&addrs, addr);
        append(&masks, mask);
    }
    // Copied into a string here, since the returned pointer refers to buf, which is freed next.
    std::string result = mynetworks_build(buf, &addrs, &masks, style);
    vstring_free(buf);
    inet_addr_list_free(&addrs);
    inet_addr_list_free(&masks);
    return result;
}

TEST(mynetworks, three_styles) {
    const std::vector<std::pair<const char *, const char *>> v4 = {
        {"127.0.0.1", "255.0.0.0"},
        {"192.168.1.10", "255.255.255.0"},
        {"172.16.5.4", "255.255.240.0"},
        {"10.1.2.3", "255.255.255.252"},
    };
    EXPECT_EQ(networks(v4, "subnet"), "127.0.0.0/8 192.168.1.0/24 172.16.0.0/20 10.1.2.0/30 ");
    EXPECT_EQ(networks(v4, "host"), "127.0.0.1/32 192.168.1.10/32 172.16.5.4/32 10.1.2.3/32 ");
    EXPECT_EQ(networks(v4, "class"), "127.0.0.0/8 192.168.1.0/24 172.16.0.0/16 10.0.0.0/8 ");

    const std::vector<std::pair<const char *, const char *>> v6 = {
        {"2001:db8::5", "ffff:ffff:ffff:ffff::"},
        {"fe80::1:2", "ffff:ffff:ffff:fff0::"},
        {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    // The mask ending in fff0 has 56 + 4 = 60 leading ones, and everything set in fe80::1:2 below
    // them is cleared.
    EXPECT_EQ(networks(v6, "subnet"), "[2001:db8::]/64 [fe80::]/60 [::1]/128 ");
    // Same text as for "subnet", since IPv6 has no classes.
    EXPECT_EQ(networks(v6, "class"), "[2001:db8::]/64 [fe80::]/60 [::1]/128 ");
    EXPECT_EQ(networks(v6, "host"), "[2001:db8::5]/128 [fe80::1:2]/128 [::1]/128 ");

    // Class D keeps the top 4 bits, and 224 is 1110 0000 in binary, so just the first byte
    // remains.
    EXPECT_EQ(networks({{"224.1.2.3", "255.255.255.255"}}, "class"), "224.0.0.0/4 ");
    // An IPv4 netmask with holes reaches down to its last set bit.
    EXPECT_EQ(networks({{"10.9.8.7", "255.0.255.0"}}, "subnet"), "10.9.8.0/24 ");
    EXPECT_EQ(networks({}, "subnet"), "");
}

TEST(mynetworks, same_network_once) {
    EXPECT_EQ(networks({{"192.168.1.10", "255.255.255.0"},
                        {"10.0.0.1", "255.0.0.0"},
                        {"192.168.1.11", "255.255.255.0"}},
                       "subnet"),
              "192.168.1.0/24 10.0.0.0/8 ");
}

TEST(mynetworks, bad_styles_and_classes_are_fatal) {
    // The first two settings pass the name lookup but select two styles or none. "network" fails
    // in the lookup itself, so only the prefix of its message is compared. The last case has a
    // valid style and fails on its address.
    struct {
        const char *addr;
        const char *style;
        const char *message;
    } cases[] = {
        {"10.0.0.1", "subnet, host",
         "fatal: bad mynetworks_style value: subnet, host; specify exactly one value"},
        {"10.0.0.1", "", "fatal: bad mynetworks_style value: ; specify exactly one value"},
        {"10.0.0.1", "network", "fatal: "},
        {"240.0.0.1", "class", "fatal: mynetworks: unknown address class: 240.0.0.1"},
    };

    for (const auto &c : cases) {
        // Each case ends its process, so it runs in a child. The netmask is the same throughout,
        // as no case gets far enough to use it.
        child_result r = run_in_child([&] { networks({{c.addr, "255.0.0.0"}}, c.style); });
        EXPECT_TRUE(r.exited_with(1)) << c.style;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
