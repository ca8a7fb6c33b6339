// Query names and the request and reply of the block-list lookup service.
#include "listlogd_query.h"
#include "memory_stream.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace {

// Tests the reversed names, the request reader and the reply writer without DNS or a socket. The
// reader takes its bytes from an in-memory stream, and the writer's output is caught as a string.
// Both sides are compared with byte lists built by attrs, so request and reply are held to one
// wire format.
TEST(listlogd_query_name, reverses_the_address_before_the_domain) {
    struct Case {
        const char *addr;
        const char *name;
    } cases[] = {
        {"192.0.2.1", "1.2.0.192.list.example"},
        {"2001:db8::1",
         "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.list.example"},
        {"::ffff:127.0.0.2",
         "2.0.0.0.0.0.f.7.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.list.example"},
        // Not an address: its dot-separated parts, reversed.
        {"a.b", "b.a.list.example"},
        {"word", "word.list.example"},
        // Passes the host-address check but does not convert: never fatal.
        {"2000:db8:21", "2000:db8:21.list.example"},
    };

    // Ten bytes is less than the longer names need, so the buffer has to grow; sharing it among
    // the cases also shows text left over from an earlier one.
    VSTRING *query = vstring_alloc(10);
    for (const Case &c : cases)
        EXPECT_STREQ(vstring_str(listlogd_query_name(query, "list.example", c.addr)), c.name)
            << c.addr;
    vstring_free(query);
}

// An attribute list: each name and value ended by a NUL, then a NUL.
std::string attrs(std::initializer_list<const char *> words, bool ended = true) {
    std::string out;
    // Adding the character '\0' appends a real NUL: "label" becomes six bytes. With ended false
    // the closing NUL is left off, which makes a list that stops short.
    for (const char *w : words)
        out += std::string(w) + '\0';
    return ended ? out + '\0' : out;
}

const std::string good_request =
    attrs({"rbl_domain", "list.example", "client_address", "192.0.2.1", "label", "7"});

TEST(listlogd_read_request, takes_exactly_the_three_fields) {
    VSTRING *domain = vstring_alloc(10), *addr = vstring_alloc(10);
    int label = 0;
    VSTREAM *in = stream_of(good_request);
    EXPECT_EQ(listlogd_read_request(in, domain, addr, &label), 0);
    EXPECT_STREQ(vstring_str(domain), "list.example");
    EXPECT_STREQ(vstring_str(addr), "192.0.2.1");
    EXPECT_EQ(label, 7);
    vstream_fclose(in);

    // Each entry breaks one thing: a field left out, text in place of a number, no end to the
    // list, an extra attribute, and no bytes at all.
    const std::string bad[] = {
        attrs({"rbl_domain", "d", "client_address", "a"}),                 // no label
        attrs({"rbl_domain", "d", "client_address", "a", "label", "x"}),   // not a number
        attrs({"rbl_domain", "d", "client_address", "a", "label"}, false), // cut short
        attrs({"rbl_domain", "d", "extra", "e", "client_address", "a", "label", "1"}),
        "",
    };
    for (const std::string &bytes : bad) {
        VSTREAM *s = stream_of(bytes);
        // The bytes contain NULs and print badly, so the length names the failing case; the five
        // lengths, 31, 39, 36, 47 and 0, all differ.
        EXPECT_EQ(listlogd_read_request(s, domain, addr, &label), -1) << bytes.size();
        vstream_fclose(s);
    }
    vstring_free(domain);
    vstring_free(addr);
}

TEST(listlogd_write_reply, echoes_the_request_and_the_addresses) {
    std::string out = written_by([](VSTREAM *s) {
        EXPECT_EQ(listlogd_write_reply(s, "list.example", "192.0.2.1", 7, "127.0.0.2 127.0.0.4"),
                  0);
    });
    // Comparing all the bytes checks field order and the closing NUL too, along with the label
    // written as the text "7".
    EXPECT_EQ(out, attrs({"rbl_domain", "list.example", "client_address", "192.0.2.1", "label", "7",
                          "rbl_addr", "127.0.0.2 127.0.0.4"}));
}

} // namespace
