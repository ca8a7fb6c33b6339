/*
 * Checks how protocol settings become lists of address families and DNS record types. The lists
 * end in zero, and list_of() copies them into vectors so that they compare as a whole. Each call
 * of inet_proto_init() replaces the shared table, which is why pf is assigned again before it is
 * read. The cases that reset the table or end the process run in a child.
 */
#include "inet_proto.h"
#include "sockaddr_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

template <typename T> std::vector<unsigned> list_of(const T *list) {
    std::vector<unsigned> values;
    for (; *list != 0; list++)
        values.push_back(*list);
    return values;
}

} // namespace

TEST(inet_proto, settings) {
    // With IPv6 missing from the kernel, asking for both families must give the IPv4 results, so
    // the expectations depend on this probe.
    bool v6 = ipv6_supported();
    std::vector<unsigned> both = {AF_INET, AF_INET6}, v4 = {AF_INET}, none = {};

    const INET_PROTO_INFO *pf = inet_proto_init("inet_protocols", "ipv4, ipv6");
    EXPECT_EQ(inet_proto_table, pf);
    EXPECT_EQ(pf->ai_family, v6 ? unsigned(PF_UNSPEC) : unsigned(PF_INET));
    EXPECT_EQ(list_of(pf->ai_family_list), v6 ? both : v4);
    EXPECT_EQ(list_of(pf->sa_family_list), v6 ? both : v4);
    std::vector<unsigned> both_types = {1, 28}, v4_types = {1};
    EXPECT_EQ(list_of(pf->dns_atype_list), v6 ? both_types : v4_types);

    pf = inet_proto_init("inet_protocols", "all");
    EXPECT_EQ(list_of(pf->ai_family_list), v6 ? both : v4);

    pf = inet_proto_init("inet_protocols", "ipv4");
    EXPECT_EQ(pf->ai_family, unsigned(PF_INET));
    EXPECT_EQ(list_of(pf->ai_family_list), v4);
    EXPECT_EQ(list_of(pf->dns_atype_list), std::vector<unsigned>{1});

    if (v6) {
        pf = inet_proto_init("inet_protocols", "ipv6");
        EXPECT_EQ(pf->ai_family, unsigned(PF_INET6));
        EXPECT_EQ(list_of(pf->sa_family_list), std::vector<unsigned>{AF_INET6});
        EXPECT_EQ(list_of(pf->dns_atype_list), std::vector<unsigned>{28});
    }

    // An empty setting is accepted and leaves all lists empty, while ai_family is the same as for
    // both families.
    pf = inet_proto_init("inet_protocols", "");
    EXPECT_EQ(pf->ai_family, unsigned(PF_UNSPEC));
    EXPECT_EQ(list_of(pf->ai_family_list), none);
    EXPECT_EQ(list_of(pf->sa_family_list), none);
    EXPECT_EQ(list_of(pf->dns_atype_list), none);
}

TEST(inet_proto, default_setting_and_bad_word) {
    child_result child = run_in_child([] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        // Clearing the pointer makes inet_proto_info() take its first-use path; in the child this
        // leaves the table of the test process alone.
        inet_proto_table = nullptr;
        const INET_PROTO_INFO *pf = inet_proto_info();
        printf("%d %d\n", pf == inet_proto_table, pf->ai_family_list[0] == AF_INET);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "1 1\n");

    // The first word is valid, the second is not: one unknown word is enough to end the process.
    child = run_in_child([] { inet_proto_init("inet_protocols", "ipv4 ipx"); });
    EXPECT_TRUE(child.exited_with(1));
    EXPECT_NE(child.err.find("fatal: unknown inet_protocols value \"ipx\" in \"ipv4 ipx\""),
              std::string::npos)
        << child.err;
}
