/*
 * Checks network patterns in two steps: parsing text into a CIDR_MATCH entry, then matching
 * addresses against a list of entries. Two helpers hide the buffer handling, so most cases are
 * table rows of pattern, address and expected result or error text. The list test links its
 * entries by hand, as the parser leaves each one unlinked.
 */
#include "cidr_match.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Parses one pattern; returns the error text, or "" on success.
std::string parse(CIDR_MATCH *entry, const char *pattern) {
    // The parser cuts its input at brackets and slashes, so it gets a writable copy instead of the
    // literal.
    std::string buf = pattern;
    VSTRING *why = cidr_match_parse(entry, buf.data(), nullptr);
    if (why == nullptr)
        return "";
    std::string text = vstring_str(why);
    // No buffer was passed in, so the parser allocated this one and it has to be freed here.
    vstring_free(why);
    return text;
}

bool matches(const char *pattern, const char *addr) {
    CIDR_MATCH entry;
    EXPECT_EQ(parse(&entry, pattern), "") << pattern;
    // A successful parse leaves next null, which makes this entry a complete list of one.
    return cidr_match_execute(&entry, addr) == &entry;
}

} // namespace

TEST(cidr_match, matching) {
    struct {
        const char *pattern, *addr;
        bool want;
    } cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"0.0.0.0/0", "::1", false},
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1/32", "192.0.2.1", true},
        {"192.0.2.128/25", "192.0.2.200", true},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"[2001:db8::]/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"[2001:db8::1]", "2001:db8:0:0:0:0:0:1", true},
        {"::/0", "::ffff:10.0.0.1", true},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false}, // mapped addresses are IPv6
        {"10.0.0.0/8", "not-an-address", false},
        {"10.0.0.0/8", "10.0.0", false},
    };

    for (const auto &c : cases)
        EXPECT_EQ(matches(c.pattern, c.addr), c.want) << c.pattern << " " << c.addr;
}

TEST(cidr_match, first_match_in_list_order) {
    // Sized once, because the entries are linked by address and a growing vector would move them.
    std::vector<CIDR_MATCH> entries(3);
    EXPECT_EQ(parse(&entries[0], "2001:db8::/32"), "");
    EXPECT_EQ(parse(&entries[1], "10.1.0.0/16"), "");
    EXPECT_EQ(parse(&entries[2], "10.0.0.0/8"), "");
    EXPECT_EQ(entries[2].next, nullptr);
    // Linking has to wait until all three are parsed, since each parse clears the next pointer.
    entries[0].next = &entries[1];
    entries[1].next = &entries[2];
    EXPECT_EQ(cidr_match_execute(&entries[0], "10.1.2.3"), &entries[1]);
    // The second byte is 2 instead of 1, so the /16 fails and the search goes on to the /8.
    EXPECT_EQ(cidr_match_execute(&entries[0], "10.2.2.3"), &entries[2]);
    EXPECT_EQ(cidr_match_execute(&entries[0], "2001:db8::5"), &entries[0]);
    EXPECT_EQ(cidr_match_execute(&entries[0], "192.0.2.1"), nullptr);
    EXPECT_EQ(entries[1].mask_shift, 16);
    EXPECT_EQ(entries[0].addr_byte_count, 16);
    EXPECT_EQ(entries[0].addr_bit_count, 128);
}

TEST(cidr_match, parse_errors) {
    struct {
        const char *pattern, *error;
    } cases[] = {
        {"10.0.0.1/8", "non-null host address bits in \"10.0.0.1/8\", perhaps you should use "
                       "\"10.0.0.0/8\" instead"},
        {"2001:db8::1/32", "non-null host address bits in \"2001:db8::1/32\", perhaps you "
                           "should use \"2001:db8::/32\" instead"},
        {"[2001:db8::", "missing ']' character after \"[2001:db8::\""},
        {"[2001:db8::]x", "garbage after \"[2001:db8::]\""},
        {"[2001:db8::]:25", "garbage after \"[2001:db8::]\""},
        {"10.0.0.0/", "bad net/mask pattern: \"10.0.0.0/\""},
        {"10.0.0.0/8a", "bad net/mask pattern: \"10.0.0.0/8a\""},
        {"10.0.0.0/33", "bad net/mask pattern: \"10.0.0.0/33\""},
        {"10.0.0.0/4294967304", "bad net/mask pattern: \"10.0.0.0/4294967304\""},
        {"2001:db8::/129", "bad net/mask pattern: \"2001:db8::/129\""},
        {"10.0.0/8", "bad net/mask pattern: \"10.0.0/8\""},
        {"10.0.0.256", "bad address pattern: \"10.0.0.256\""},
        {"example.com", "bad address pattern: \"example.com\""},
        {"", "bad address pattern: \"\""},
    };

    // Among the rows, 4294967304 is 2^32 + 8: a parser that let a 32-bit value wrap would take it
    // for a valid /8.
    for (const auto &c : cases) {
        CIDR_MATCH entry;
        EXPECT_EQ(parse(&entry, c.pattern), c.error) << c.pattern;
    }
    // The caller's buffer receives the error when one is given.
    CIDR_MATCH entry;
    VSTRING *why = vstring_alloc(10);
    char pattern[] = "bogus";
    // The return value is the buffer passed in, not a new one, so a single vstring_free() is
    // enough.
    EXPECT_EQ(cidr_match_parse(&entry, pattern, why), why);
    EXPECT_STREQ(vstring_str(why), "bad address pattern: \"bogus\"");
    vstring_free(why);
}
