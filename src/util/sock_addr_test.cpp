#include "msg_private.h"
#include "sock_addr.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

struct sockaddr_storage make_addr(const char *text, int port = 0) {
    struct sockaddr_storage ss = {};
    if (strchr(text, ':') != nullptr) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
    }
    return ss;
}

const struct sockaddr *sa(const struct sockaddr_storage &ss) {
    return reinterpret_cast<const struct sockaddr *>(&ss);
}

} // namespace

TEST(sock_addr, compare_addresses_and_ports) {
    auto a1 = make_addr("10.0.0.1", 25), a1b = make_addr("10.0.0.1", 587);
    auto a2 = make_addr("9.255.255.255", 25), a3 = make_addr("10.0.0.2", 25);
    auto b1 = make_addr("2001:db8::1", 25), b2 = make_addr("2001:db8::2", 25);
    EXPECT_EQ(sock_addr_cmp_addr(sa(a1), sa(a1b)), 0); // ports are ignored
    EXPECT_GT(sock_addr_cmp_addr(sa(a1), sa(a2)), 0);  // numeric, not byte-wise per octet text
    EXPECT_LT(sock_addr_cmp_addr(sa(a1), sa(a3)), 0);
    EXPECT_LT(sock_addr_cmp_addr(sa(b1), sa(b2)), 0);
    EXPECT_NE(sock_addr_cmp_addr(sa(a1), sa(b1)), 0);
    EXPECT_EQ(sock_addr_cmp_addr(sa(a1), sa(b1)) < 0, sock_addr_cmp_addr(sa(b1), sa(a1)) > 0);

    EXPECT_EQ(sock_addr_cmp_port(sa(a1), sa(a2)), 0);
    EXPECT_LT(sock_addr_cmp_port(sa(a1), sa(a1b)), 0);
    EXPECT_EQ(sock_addr_cmp_port(sa(b1), sa(b2)), 0);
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
        EXPECT_EQ(sock_addr_in_loopback(sa(make_addr(c.addr))), c.want) << c.addr;
}

TEST(sock_addr, other_families_panic) {
    msg_exit_pause(0);
    struct sockaddr_storage unix_addr = {};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_DEATH(sock_addr_in_loopback(sa(unix_addr)),
                 "sock_addr_in_loopback: unsupported address family 1");
    EXPECT_DEATH(sock_addr_cmp_addr(sa(unix_addr), sa(unix_addr)),
                 "sock_addr_cmp_addr: unsupported address family 1");
}
