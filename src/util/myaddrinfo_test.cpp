/*
 * Checks conversion between text and socket addresses, using numeric input so that no name lookup
 * is needed. Lists from successful forward calls are examined, or fed to sockaddr_to_hostaddr(),
 * and then freed. The setting made by inet_proto_init() is shared state that picks the family when
 * none is given, so the first test sets it before resolving and puts it back to "all" at the end.
 */
#include "inet_proto.h"
#include "myaddrinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

TEST(myaddrinfo, numeric_round_trip) {
    inet_proto_init("test", "all");
    struct addrinfo *res;
    ASSERT_EQ(hostaddr_to_sockaddr("127.0.0.1", "25", SOCK_STREAM, &res), 0);
    MAI_HOSTADDR_STR addr;
    MAI_SERVPORT_STR port;
    EXPECT_EQ(sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, &addr, &port, 0), 0);
    EXPECT_STREQ(addr.buf, "127.0.0.1");
    EXPECT_STREQ(port.buf, "25");
    EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
    // Either buffer may be left out.
    EXPECT_EQ(sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, nullptr, &port, 0), 0);
    EXPECT_EQ(sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, &addr, nullptr, 0), 0);
    freeaddrinfo(res);

    // A failed call leaves no list to release, so freeaddrinfo() is not called here.
    int err = hostaddr_to_sockaddr("localhost", nullptr, SOCK_STREAM, &res);
    EXPECT_NE(err, 0) << "a name is not a numeric address";
    EXPECT_NE(std::string(MAI_STRERROR(err)), "");

    ASSERT_EQ(hostname_to_sockaddr_pf("127.0.0.1", PF_INET, "25", SOCK_DGRAM, &res), 0);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(res->ai_socktype, SOCK_DGRAM);
    freeaddrinfo(res);

    // Without a service the socket type is always stream.
    ASSERT_EQ(hostname_to_sockaddr_pf("127.0.0.1", PF_UNSPEC, nullptr, SOCK_DGRAM, &res), 0);
    EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
    freeaddrinfo(res);

    // The protocol setting limits the family.
    inet_proto_init("test", "ipv4");
    // The address is valid but belongs to the wrong family for the setting, so the call must fail.
    EXPECT_NE(hostname_to_sockaddr_pf("::1", PF_UNSPEC, nullptr, SOCK_STREAM, &res), 0);
    inet_proto_init("test", "all");
}

TEST(myaddrinfo, scope_suffix_is_removed) {
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(587);
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1:2", &sin6.sin6_addr), 1);
    unsigned index = if_nametoindex("lo");
    // The scope must be nonzero, or no suffix would be produced and the test would prove nothing.
    // Index 1 stands in when there is no "lo" interface.
    sin6.sin6_scope_id = index ? index : 1;
    MAI_HOSTADDR_STR addr;
    MAI_SERVPORT_STR port;
    ASSERT_EQ(sockaddr_to_hostaddr(reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6), &addr,
                                   &port, 0),
              0);
    EXPECT_STREQ(addr.buf, "fe80::1:2");
    EXPECT_STREQ(port.buf, "587");
}

TEST(myaddrinfo, control_takes_no_requests) {
    myaddrinfo_control(0);
    EXPECT_DEATH(myaddrinfo_control(5, 0), "myaddrinfo_control: bad name 5");
}
