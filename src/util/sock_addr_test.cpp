/*
 * Pins down how socket addresses are ordered and which ones count as loopback, using addresses
 * built from text. Comparisons are mostly checked by sign, since the size of a result carries no
 * meaning, and an unsupported family has to end the process with a message that names the
 * function.
 */
#include "sock_addr.h"
#include "sockaddr_test_support.h"

#include <gtest/gtest.h>

TEST(sock_addr, compare_addresses_and_ports) {
    auto a1 = make_sockaddr("10.0.0.1", 25), a1b = make_sockaddr("10.0.0.1", 587);
    auto a2 = make_sockaddr("9.255.255.255", 25), a3 = make_sockaddr("10.0.0.2", 25);
    auto b1 = make_sockaddr("2001:db8::1", 25), b2 = make_sockaddr("2001:db8::2", 25);
    EXPECT_EQ(sock_addr_cmp_addr(as_sockaddr(a1), as_sockaddr(a1b)), 0); // ports are ignored
    EXPECT_GT(sock_addr_cmp_addr(as_sockaddr(a1), as_sockaddr(a2)),
              0); // numeric, not byte-wise per octet text
    EXPECT_LT(sock_addr_cmp_addr(as_sockaddr(a1), as_sockaddr(a3)), 0);
    EXPECT_LT(sock_addr_cmp_addr(as_sockaddr(b1), as_sockaddr(b2)), 0);
    EXPECT_NE(sock_addr_cmp_addr(as_sockaddr(a1), as_sockaddr(b1)), 0);
    // Swapping the arguments has to swap the sign, or sorting a mix of families would give no
    // consistent order.
    EXPECT_EQ(sock_addr_cmp_addr(as_sockaddr(a1), as_sockaddr(b1)) < 0,
              sock_addr_cmp_addr(as_sockaddr(b1), as_sockaddr(a1)) > 0);

    // Different addresses but the same port, the reverse of the a1 and a1b pair.
    EXPECT_EQ(sock_addr_cmp_port(as_sockaddr(a1), as_sockaddr(a2)), 0);
    EXPECT_LT(sock_addr_cmp_port(as_sockaddr(a1), as_sockaddr(a1b)), 0);
    EXPECT_EQ(sock_addr_cmp_port(as_sockaddr(b1), as_sockaddr(b2)), 0);
}

TEST(sock_addr, loopback) {
    struct {
        const char *addr;
        int want;
    } cases[] = {
        {"127.0.0.1", 1},
        {"127.255.255.254", 1},
        {"128.0.0.1", 0},
        {"126.255.255.255", 0},
        {"::1", 1},
        {"::2", 0},
        {"::ffff:127.0.0.1", 0},
    };

    for (const auto &c : cases)
        EXPECT_EQ(sock_addr_in_loopback(as_sockaddr(make_sockaddr(c.addr))), c.want) << c.addr;
}

TEST(sock_addr, other_families_panic) {
    struct sockaddr_storage unix_addr = {};
    // AF_UNIX has the value 1, which is the number in the expected messages.
    unix_addr.ss_family = AF_UNIX;
    EXPECT_DEATH(sock_addr_in_loopback(as_sockaddr(unix_addr)),
                 "sock_addr_in_loopback: unsupported address family 1");
    EXPECT_DEATH(sock_addr_cmp_addr(as_sockaddr(unix_addr), as_sockaddr(unix_addr)),
                 "sock_addr_cmp_addr: unsupported address family 1");
}
