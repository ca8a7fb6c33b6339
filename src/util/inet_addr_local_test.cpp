/*
 * Checks the interface addresses of the machine that runs the test, so it relies on little more
 * than the loopback addresses. local_addresses() collects one family into a map from address to
 * netmask and checks the two parallel lists on the way. The other tests call inet_addr_local()
 * directly, for the order of families, a null mask list and an unknown family.
 */
#include "inet_addr_local.h"
#include "sockaddr_test_support.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace {

// Address -> netmask, as found for one family.
std::map<std::string, std::string> local_addresses(unsigned family) {
    INET_ADDR_LIST addrs, masks;
    inet_addr_list_init(&addrs);
    inet_addr_list_init(&masks);
    // The zero ends the family list; inet_addr_local() reads until it finds one.
    unsigned families[] = {family, 0};
    int count = inet_addr_local(&addrs, &masks, families);
    EXPECT_EQ(count, addrs.used);
    EXPECT_EQ(addrs.used, masks.used);
    std::map<std::string, std::string> result;
    for (int i = 0; i < addrs.used; i++) {
        EXPECT_EQ(addrs.addrs[i].ss_family, family);
        EXPECT_EQ(masks.addrs[i].ss_family, family);
        // Entry i of one list belongs to entry i of the other. An address that occurs on several
        // interfaces becomes a single key with the last netmask.
        result[sockaddr_text(addrs.addrs[i])] = sockaddr_text(masks.addrs[i]);
    }
    inet_addr_list_free(&addrs);
    inet_addr_list_free(&masks);
    return result;
}

// Whether the kernel lists ::1 on an interface.
bool ipv6_loopback_configured() {
    struct ifaddrs *ifap;
    if (getifaddrs(&ifap) < 0)
        return false;
    bool found = false;
    // Walks to the end of the list; entries without an address are passed over, as ifa_addr may be
    // null.
    for (struct ifaddrs *ifa = ifap; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET6 &&
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr))
            found = true;
    freeifaddrs(ifap);
    return found;
}

} // namespace

TEST(inet_addr_local, loopback_addresses_with_netmasks) {
    auto v4 = local_addresses(AF_INET);
    ASSERT_TRUE(v4.count("127.0.0.1")) << "no IPv4 loopback address";
    EXPECT_EQ(v4["127.0.0.1"], "255.0.0.0");
    EXPECT_FALSE(v4.count("0.0.0.0"));
    // A kernel may support IPv6 and still have no ::1 configured, so the check depends on the
    // interfaces themselves.
    if (ipv6_loopback_configured()) {
        auto v6 = local_addresses(AF_INET6);
        ASSERT_TRUE(v6.count("::1"));
        EXPECT_EQ(v6["::1"], "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    }
}

TEST(inet_addr_local, families_in_order_and_without_netmasks) {
    INET_ADDR_LIST addrs;
    inet_addr_list_init(&addrs);
    unsigned families[] = {AF_INET6, AF_INET, 0};
    int count = inet_addr_local(&addrs, nullptr, families);
    EXPECT_EQ(count, addrs.used);
    // All IPv6 addresses come first.
    bool seen_ipv4 = false;
    for (int i = 0; i < addrs.used; i++) {
        if (addrs.addrs[i].ss_family == AF_INET)
            seen_ipv4 = true;
        else
            EXPECT_FALSE(seen_ipv4) << i;
    }
    // Without an IPv4 entry the loop above would prove nothing about the order.
    EXPECT_TRUE(seen_ipv4);
    inet_addr_list_free(&addrs);
}

TEST(inet_addr_local, unknown_family_panics) {
    INET_ADDR_LIST addrs;
    inet_addr_list_init(&addrs);
    unsigned families[] = {AF_UNIX, 0};
    // The panic happens in a child process, so this process goes on and still has to free its own
    // list.
    EXPECT_DEATH(inet_addr_local(&addrs, nullptr, families),
                 "inet_addr_local: unknown address family 1");
    inet_addr_list_free(&addrs);
}
