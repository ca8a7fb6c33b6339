// Tests of the texts of resolver errors and record types.
#include "dns.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <string>

namespace {

// Known and unknown codes are looked up in the text tables, type names are converted in both
// directions, and the reuse of the buffer for unknown types is exercised. The last error case
// shows a negative resolver code arriving as a large unsigned number.
TEST(dns_strings, resolver_error_texts) {
    struct {
        unsigned h_error;
        const char *text;
    } cases[] = {
        {HOST_NOT_FOUND, "Host not found"},
        {TRY_AGAIN, "Host not found, try again"},
        {NO_RECOVERY, "Non-recoverable error"},
        {NO_DATA, "Host found but no data record of requested type"},
        {0, "Unknown error 0"},
        {77, "Unknown error 77"},
        {static_cast<unsigned>(NETDB_INTERNAL), "Unknown error 4294967295"},
    };

    for (const auto &c : cases)
        EXPECT_STREQ(dns_strerror(c.h_error), c.text) << c.h_error;
}

TEST(dns_strings, type_names_both_ways) {
    struct {
        unsigned type;
        const char *name;
    } cases[] = {
        {T_A, "A"},
        {T_AAAA, "AAAA"},
        {T_MX, "MX"},
        {T_TXT, "TXT"},
        {T_CNAME, "CNAME"},
        {T_PTR, "PTR"},
        {T_NSAP_PTR, "NSAP_PTR"},
        {T_LOC, "LOC"},
        {T_AXFR, "AXFR"},
        {T_MAILA, "MAILA"},
        {T_ANY, "ANY"},
    };

    for (const auto &c : cases) {
        EXPECT_STREQ(dns_strtype(c.type), c.name);
        EXPECT_EQ(dns_type(c.name), c.type) << c.name;
    }
    // Lower and mixed case must be found as well, whereas an empty name, a longer one such as
    // "MXX" and a numeric form such as "TYPE15" give 0.
    for (const char *name : {"mx", "Mx", "aaaa", "nsap_ptr"})
        EXPECT_NE(dns_type(name), 0u) << name;
    for (const char *name : {"", "MXX", "SPF", "TYPE15"})
        EXPECT_EQ(dns_type(name), 0u) << name;
}

TEST(dns_strings, unknown_type_text_is_reused) {
    // Copied into a string because the next unknown type overwrites the returned buffer.
    std::string first = dns_strtype(99);
    EXPECT_EQ(first, "Unknown type 99");
    // Stays a plain pointer, so it has to be compared before the next call prints 99 again.
    const char *second = dns_strtype(256);
    EXPECT_STREQ(second, "Unknown type 256");
    EXPECT_STREQ(dns_strtype(99), "Unknown type 99");
}

} // namespace
