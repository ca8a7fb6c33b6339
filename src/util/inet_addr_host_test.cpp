/*
 * Checks which list entries come out of numeric addresses, with and without brackets, and of the
 * empty name. The fixture gives each test its own empty list and starts the log capture, so that a
 * test can also compare what was logged. The protocol setting is shared by the whole process, so
 * each test calls inet_proto_init() before its first lookup.
 */
#include "inet_addr_host.h"
#include "inet_proto.h"
#include "log_capture.h"
#include "sockaddr_test_support.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

class inet_addr_host_test : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture_start();
        inet_addr_list_init(&list);
    }

    void TearDown() override { inet_addr_list_free(&list); }

    INET_ADDR_LIST list;
};

} // namespace

TEST_F(inet_addr_host_test, bracketed_and_numeric_addresses) {
    inet_proto_init("test", "all");
    EXPECT_EQ(inet_addr_host(&list, "[10.1.2.3]"), 1);
    EXPECT_EQ(inet_addr_host(&list, "127.0.0.1"), 1);
    ASSERT_EQ(list.used, 2);
    EXPECT_EQ(sockaddr_text(list.addrs[0]), "10.1.2.3");
    EXPECT_EQ(sockaddr_text(list.addrs[1]), "127.0.0.1");
    if (ipv6_supported()) {
        EXPECT_EQ(inet_addr_host(&list, "[::1]"), 1);
        EXPECT_EQ(sockaddr_text(list.addrs[2]), "::1");
    }
    EXPECT_EQ(logged_with_levels(), "");
}

TEST_F(inet_addr_host_test, empty_name_gives_the_wildcard_of_each_family) {
    const INET_PROTO_INFO *pf = inet_proto_init("test", "all");
    int count = inet_addr_host(&list, "");
    EXPECT_EQ(count, list.used);
    std::set<std::string> got, want;
    for (int i = 0; i < list.used; i++)
        got.insert(sockaddr_text(list.addrs[i]));
    for (const unsigned char *fp = pf->sa_family_list; *fp; fp++)
        want.insert(*fp == AF_INET6 ? "::" : "0.0.0.0");
    EXPECT_EQ(got, want);
}

TEST_F(inet_addr_host_test, family_not_in_use_is_skipped) {
    // The empty setting enables no family: the address still resolves, but its entry is skipped
    // with one log line and the count stays 0.
    inet_proto_init("test", "");
    EXPECT_EQ(inet_addr_host(&list, "[10.1.2.3]"), 0);
    EXPECT_EQ(list.used, 0);
    EXPECT_EQ(logged_with_levels(),
              "0:inet_addr_host: skipping address family 2 for host \"[10.1.2.3]\"\n");
    // Enables the families again for whatever runs later in this process.
    inet_proto_init("test", "all");
}
