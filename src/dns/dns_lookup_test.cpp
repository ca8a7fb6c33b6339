// Tests of the lookup's refusals that need no name server.
#include "dns.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <string>

namespace {

// Covers the paths that end before a query is sent: refused names, an empty type list and panics
// on bad arguments. That keeps the results independent of any resolver setup.
TEST(dns_lookup, address_literals_and_bad_names_are_not_looked_up) {
    for (const char *name : {"1.2.3.4", "::1", "2001:db8::1", "bad..name", "-x.test", ""}) {
        VSTRING *why = vstring_alloc(10);
        // A marker that is never dereferenced; it shows that a refusal leaves the caller's list
        // pointer alone.
        DNS_RR *untouched = reinterpret_cast<DNS_RR *>(0x1);
        // Reset on every pass, or the value from the previous name would satisfy the check.
        h_errno = 0;
        EXPECT_EQ(dns_lookup(name, T_MX, 0, &untouched, nullptr, why), DNS_NOTFOUND) << name;
        EXPECT_EQ(h_errno, HOST_NOT_FOUND);
        EXPECT_EQ(untouched, reinterpret_cast<DNS_RR *>(0x1));
        EXPECT_EQ(std::string(vstring_str(why)),
                  std::string("Name service error for ") + name + ": invalid host or domain name");
        vstring_free(why);
    }
}

TEST(dns_lookup, empty_type_list_is_not_found) {
    const unsigned none[] = {0};
    // Here the marker must vanish: dns_lookup_v clears the list even when there is no type to try.
    DNS_RR *list = reinterpret_cast<DNS_RR *>(0x1);
    EXPECT_EQ(dns_lookup_v("q.test", 0, &list, nullptr, nullptr, 0, none), DNS_NOTFOUND);
    EXPECT_EQ(list, nullptr);
    // Invalid names fail alike for each type, without a query.
    EXPECT_EQ(
        dns_lookup_l("1.2.3.4", 0, &list, nullptr, nullptr, DNS_REQ_FLAG_NONE, T_A, T_AAAA, 0),
        DNS_NOTFOUND);
}

TEST(dns_lookup_death, bad_flags_panic_before_any_query) {
    EXPECT_DEATH(dns_lookup("q.test", T_A, RES_RECURSE, nullptr, nullptr, nullptr),
                 "dns_query: bad flags: 64");
    // The panic prints the whole flags value, 512 + 8 = 520, not just the offending bit.
    EXPECT_DEATH(dns_lookup("q.test", T_A, RES_DNSRCH | RES_USEVC, nullptr, nullptr, nullptr),
                 "dns_query: bad flags: 520");
    EXPECT_DEATH(dns_lookup_l("q.test", 0, nullptr, nullptr, nullptr, 0, T_A, T_AAAA),
                 "dns_lookup_l: type list not ended by 0");
}

} // namespace
