// Tests of record lists: ownership, appending, removing, ordering.
#include "dns.h"
#include "myrand.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Record lists are built, copied, joined, cut, sorted and shuffled, and their order is compared as
// short texts. make() creates a single record with a fixed address, list_of() chains several
// through dns_rr_append(), and shape() reads the order back. Sorting and shuffling relink the same
// records, so a test must go on with the returned head and free that list once.
DNS_RR *make(unsigned type, unsigned pref, const char *name = "h.test") {
    const char addr[16] = {1, 2, 3, 4};
    return dns_rr_create("q.test", name, static_cast<unsigned short>(type), C_IN, 60, pref, addr,
                         type == T_AAAA ? 16 : 4);
}

// "<pref> <type>" of each record, in list order.
std::vector<std::string> shape(DNS_RR *list) {
    std::vector<std::string> out;
    for (DNS_RR *rr = list; rr != nullptr; rr = rr->next)
        out.push_back(std::to_string(rr->pref) + " " + dns_strtype(rr->type));
    return out;
}

// Starts from null, where dns_rr_append() returns the new record as the list, and keeps the order
// of the arguments.
DNS_RR *list_of(std::initializer_list<std::pair<unsigned, unsigned>> type_prefs) {
    DNS_RR *list = nullptr;
    for (auto [type, pref] : type_prefs)
        list = dns_rr_append(list, make(type, pref));
    return list;
}

TEST(dns_rr, create_copies_everything_and_copy_detaches) {
    const char mx[] = "mx.test";
    // sizeof counts the closing NUL, so data_len is 8 for "mx.test".
    DNS_RR *rr = dns_rr_create("q.test", "r.test", T_MX, C_IN, 300, 10, mx, sizeof(mx));
    // Gives the original a successor, to show that the copy doesn't take over the link.
    rr->next = make(T_A, 0);
    DNS_RR *copy = dns_rr_copy(rr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_STREQ(copy->qname, "q.test");
    EXPECT_STREQ(copy->rname, "r.test");
    EXPECT_EQ(copy->type, T_MX);
    EXPECT_EQ(copy->dnsclass, C_IN);
    EXPECT_EQ(copy->ttl, 300u);
    EXPECT_EQ(copy->pref, 10);
    ASSERT_EQ(copy->data_len, sizeof(mx));
    EXPECT_STREQ(copy->data, "mx.test");
    EXPECT_NE(copy->data, rr->data);
    dns_rr_free(rr); // and the record after it
    dns_rr_free(copy);
}

TEST(dns_rr, append_takes_lists_and_remove_unlinks) {
    DNS_RR *list = list_of({{T_A, 1}, {T_A, 2}});
    list = dns_rr_append(list, list_of({{T_A, 3}, {T_A, 4}}));
    EXPECT_EQ(shape(list), (std::vector<std::string>{"1 A", "2 A", "3 A", "4 A"}));
    list = dns_rr_remove(list, list);             // the head
    // The list is now 2, 3, 4, so list->next->next is the record with preference 4.
    list = dns_rr_remove(list, list->next->next); // the tail
    EXPECT_EQ(shape(list), (std::vector<std::string>{"2 A", "3 A"}));
    list = dns_rr_remove(list, list->next);
    list = dns_rr_remove(list, list);
    EXPECT_EQ(list, nullptr);
}

TEST(dns_rr_death, removing_a_stranger_panics) {
    DNS_RR *list = list_of({{T_A, 1}});
    DNS_RR *stranger = make(T_A, 2);
    // The statement runs in a child process, so both records still belong to this test and are
    // freed below. Records are matched by address, not by content.
    EXPECT_DEATH(dns_rr_remove(list, stranger), "dns_rr_remove: record not found");
    EXPECT_DEATH(dns_rr_remove(nullptr, stranger), "dns_rr_remove: record not found");
    dns_rr_free(list);
    dns_rr_free(stranger);
}

TEST(dns_rr_sort, preference_then_address_family) {
    // The two records with preference 10 are told apart by address family alone, while the A
    // record with 5 comes first in each order.
    struct {
        const char *what;
        DNS_RR_COMPARE_FN compare;
        std::vector<std::string> sorted;
    } cases[] = {
        {"ipv6", dns_rr_compare_pref_ipv6, {"5 A", "10 AAAA", "10 A"}},
        {"default", dns_rr_compare_pref, {"5 A", "10 AAAA", "10 A"}},
        {"ipv4", dns_rr_compare_pref_ipv4, {"5 A", "10 A", "10 AAAA"}},
    };

    for (const auto &c : cases) {
        DNS_RR *list = dns_rr_sort(list_of({{T_A, 10}, {T_AAAA, 10}, {T_A, 5}}), c.compare);
        EXPECT_EQ(shape(list), c.sorted) << c.what;
        dns_rr_free(list);
    }
    DNS_RR *list =
        dns_rr_sort(list_of({{T_AAAA, 20}, {T_A, 10}, {T_AAAA, 5}}), dns_rr_compare_pref_any);
    EXPECT_EQ(shape(list), (std::vector<std::string>{"5 AAAA", "10 A", "20 AAAA"}));
    dns_rr_free(list);
    EXPECT_EQ(dns_rr_sort(nullptr, dns_rr_compare_pref), nullptr);
}

// A comparison that sorts another list on the way must not change the
// comparison of the sort it runs in.
int nested_compare(DNS_RR *a, DNS_RR *b) {
    // This inner sort installs its own comparison while the outer sort is running; dns_rr_sort()
    // has to put nested_compare back before it returns.
    DNS_RR *inner = dns_rr_sort(list_of({{T_A, 2}, {T_A, 1}}), dns_rr_compare_pref_any);
    EXPECT_EQ(inner->pref, 1);
    dns_rr_free(inner);
    // The negated result sorts downwards, so 1, 3, 2 must end as 3, 2, 1. An outer sort that went
    // on with the inner comparison would tend upwards instead.
    return -dns_rr_compare_pref_any(a, b);
}

TEST(dns_rr_sort, sort_inside_a_comparison) {
    DNS_RR *list = dns_rr_sort(list_of({{T_A, 1}, {T_A, 3}, {T_A, 2}}), nested_compare);
    EXPECT_EQ(shape(list), (std::vector<std::string>{"3 A", "2 A", "1 A"}));
    dns_rr_free(list);
}

TEST(dns_rr_shuffle, keeps_every_record_and_reorders) {
    // A fixed seed makes the rounds repeatable.
    mysrand(1);
    bool moved = false;
    for (int round = 0; round < 20; ++round) {
        DNS_RR *list = dns_rr_shuffle(list_of({{T_A, 1}, {T_A, 2}, {T_A, 3}, {T_A, 4}}));
        std::vector<std::string> order = shape(list);
        // A single shuffle may leave the order as it was, so one change in 20 rounds is enough.
        moved |= order != std::vector<std::string>{"1 A", "2 A", "3 A", "4 A"};
        // Sorted texts show that no record was lost or doubled, whatever the order.
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, (std::vector<std::string>{"1 A", "2 A", "3 A", "4 A"}));
        dns_rr_free(list);
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(dns_rr_shuffle(nullptr), nullptr);
}

} // namespace
