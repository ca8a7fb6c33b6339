/*
 * Checks the address conversions with fixed inputs and without host name lookups. The tests run in
 * one process and share the global protocol setting, which the first test changes and then puts
 * back to IPv4. String results pass through a helper that frees them.
 */
#include "inet_proto.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "peer_addr.h"
#include "sock_addr.h"
#include "sockaddr_test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Copies the text before freeing it, so the expectations can compare a temporary that owns its
// memory.
std::string take(char *text) {
    std::string s(text);
    myfree(text);
    return s;
}

TEST(peer_addr, v4_mapped_only_while_ipv4_is_enabled) {
    struct {
        const char *protocols;
        const char *addr;
        bool mapped;
    } cases[] = {
        {"all", "::ffff:127.0.0.1", true},
        {"ipv4", "::ffff:127.0.0.1", true},
        {"all", "::1", false},
        {"all", "::127.0.0.1", false}, // the old IPv4-compatible form
        {"all", "127.0.0.1", false},
    };

    for (const auto &c : cases) {
        // The setting has to come first, because the answer depends on the families enabled at the
        // time of the call.
        inet_proto_init(VAR_INET_PROTOCOLS, c.protocols);
        struct sockaddr_storage ss = make_sockaddr(c.addr);
        EXPECT_EQ(peer_addr_is_v4_mapped(as_sockaddr(ss)), c.mapped)
            << c.protocols << " " << c.addr;
    }
    // An IPv6-only setting keeps the mapped address as IPv6; the kernel
    // may lack IPv6, which then leaves no family at all.
    inet_proto_init(VAR_INET_PROTOCOLS, "ipv6");
    struct sockaddr_storage ss = make_sockaddr("::ffff:127.0.0.1");
    // The same address that was accepted above is refused once IPv4 is off.
    EXPECT_FALSE(peer_addr_is_v4_mapped(as_sockaddr(ss)));
    inet_proto_init(VAR_INET_PROTOCOLS, "ipv4");
}

TEST(peer_addr, unmap_keeps_the_port_and_gives_the_ipv4_text) {
    struct sockaddr_storage ss = make_sockaddr("::ffff:192.0.2.7", 4321);
    // Starts at the IPv6 size so that the later check proves the length was changed.
    socklen_t len = sizeof(struct sockaddr_in6);
    MAI_HOSTADDR_STR addr;

    // The text must match the binary address, since the conversion reads the address from the text
    // and only the port from ss.
    strcpy(addr.buf, "::ffff:192.0.2.7");
    peer_addr_unmap_v4("test", &ss, &len, &addr);
    std::string port;
    EXPECT_STREQ(addr.buf, "192.0.2.7");
    EXPECT_EQ(len, sizeof(struct sockaddr_in));
    EXPECT_EQ(sockaddr_text(ss, &port), "192.0.2.7");
    EXPECT_EQ(port, "4321");
    // The result compares equal to what a forward lookup returns.
    struct sockaddr_storage plain = make_sockaddr("192.0.2.7");
    EXPECT_EQ(sock_addr_cmp_addr(as_sockaddr(ss), as_sockaddr(plain)), 0);
}

TEST(peer_addr, header_and_log_forms) {
    // The prefix ends in a colon and the address starts with two, which makes three in a row.
    EXPECT_EQ(take(peer_addr_rfc_form(AF_INET6, "::1")), "IPv6:::1");
    EXPECT_EQ(take(peer_addr_rfc_form(AF_INET, "127.0.0.1")), "127.0.0.1");
    // A family of 0 gets no prefix, the same as IPv4.
    EXPECT_EQ(take(peer_addr_rfc_form(0, "127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(take(peer_addr_namaddr("unknown", "::1", nullptr)), "unknown[::1]");
    EXPECT_EQ(take(peer_addr_namaddr("mx.example", "192.0.2.1", "25")), "mx.example[192.0.2.1]:25");
}

} // namespace
