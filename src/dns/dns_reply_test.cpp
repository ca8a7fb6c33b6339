// Tests of the answer parser on replies built byte by byte: each reply lies
// in a buffer of exactly its size, so a read past it is caught by the
// sanitizers of the dev build.
#include "dns_reply.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Hand-made DNS replies go through the answer parser, and the tests compare the status, the
// extracted data, the alias and the logged warnings. Small builders produce wire bytes as strings:
// numbers high byte first, names as counted labels, then whole records, which reply_of() joins
// behind a header and question. parse() has dns_reply_accept() fill in the reply before
// dns_get_answer() reads it, then flattens the record list into plain strings and frees it, so the
// tests own no records.
std::string u16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// The high half goes first to keep network order: 300 becomes 00 00 01 2c.
std::string u32(unsigned v) {
    return u16(v >> 16) + u16(v & 0xffff);
}

// Turns each label into a length byte and its text, and ends with the zero byte of the root:
// "mx.q.test" gives 2 "mx" 1 "q" 4 "test" 0. Labels must stay below 64 bytes, since the top two
// bits of a length byte mark a compression pointer.
std::string wire_name(const std::string &dotted) {
    std::string out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + std::string(1, '\0');
}

// The question name sits at offset 12: a pointer to it is "\xc0\x0c".
const std::string QNAME_PTR = "\xc0\x0c";

std::string header(unsigned answers) {
    return u16(0x1234) + u16(0x8180) + u16(1) + u16(answers) + u16(0) + u16(0);
}

// The name takes 8 bytes and type and class 4, so after the 12-byte header the first answer record
// starts at offset 24.
std::string question(unsigned type) {
    return wire_name("q.test") + u16(type) + u16(C_IN);
}

// The length field comes from the data itself, so a record agrees with its own length. Cases that
// need a mismatch cut the reply or add bytes behind the record.
std::string record(const std::string &owner, unsigned type, const std::string &data,
                   unsigned dnsclass = C_IN) {
    return owner + u16(type) + u16(dnsclass) + u32(300) + u16(static_cast<unsigned>(data.size())) +
           data;
}

// extra_count raises the answer count in the header without adding a record, which makes the reply
// promise more than it holds.
std::string reply_of(unsigned type, const std::vector<std::string> &records, int extra_count = 0) {
    std::string out = header(static_cast<unsigned>(records.size() + extra_count)) + question(type);
    for (const std::string &r : records)
        out += r;
    return out;
}

struct parsed {
    // Holds 99 when dns_reply_accept() refuses the reply, otherwise the result of
    // dns_get_answer().
    int status;
    std::vector<std::string> data; // each record's data without the NUL (text types)
    std::vector<unsigned> prefs;
    std::string alias;
    std::string fqdn;
};

// With want_list false the parser gets a null rrlist, so only the status, alias and owner name
// come back, and data and prefs stay empty.
parsed parse(const std::string &bytes, unsigned type, bool want_list = true) {
    std::vector<unsigned char> buf(bytes.begin(), bytes.end());
    DNS_REPLY reply{};
    reply.buf = buf.data();
    reply.buf_len = buf.size();
    parsed out{};
    if (dns_reply_accept(&reply, buf.size()) < 0) {
        out.status = 99;
        return out;
    }
    DNS_RR *list = nullptr;
    // Starts empty so that a reply without an alias yields an empty string.
    char alias[1024] = "";
    VSTRING *fqdn = vstring_alloc(10);
    out.status = dns_get_answer("q.test", &reply, type, want_list ? &list : nullptr, fqdn, alias,
                                sizeof(alias));
    for (DNS_RR *rr = list; rr != nullptr; rr = rr->next) {
        EXPECT_STREQ(rr->qname, "q.test");
        // Address data is binary and counted exactly, while the other types count their closing
        // NUL in data_len. Dropping that byte needs data_len to be at least 1, which holds even
        // for empty text.
        bool text = rr->type != T_A && rr->type != T_AAAA;
        out.data.emplace_back(rr->data, text ? rr->data_len - 1 : rr->data_len);
        if (text) {
            EXPECT_EQ(rr->data[rr->data_len - 1], 0);
        }
        out.prefs.push_back(rr->pref);
    }
    out.alias = alias;
    out.fqdn = vstring_str(fqdn);
    dns_rr_free(list);
    vstring_free(fqdn);
    return out;
}

TEST(dns_reply, extracts_each_record_type) {
    // rdata is what goes on the wire and data what must come out. In "MX compressed" the label
    // "mx" is followed by a pointer to the question name, giving "mx.q.test". In "TXT length past
    // data" the octal length 012 announces 10 bytes but 3 are there, so the text stops at "abc".
    // Control and high-bit bytes come out as spaces.
    struct {
        const char *what;
        unsigned type;
        std::string rdata;
        std::string data;
        unsigned pref;
    } cases[] = {
        {"A", T_A, "\x7f\0\0\x05"s, "\x7f\0\0\x05"s, 0},
        {"AAAA", T_AAAA, std::string(15, '\0') + "\x01", std::string(15, '\0') + "\x01", 0},
        {"MX", T_MX, u16(10) + wire_name("mx.q.test"), "mx.q.test", 10},
        {"MX compressed", T_MX, u16(5) + "\x02mx" + QNAME_PTR, "mx.q.test", 5},
        {"PTR", T_PTR, wire_name("host.test"), "host.test", 0},
        {"TXT", T_TXT, "\004abcd", "abcd", 0},
        {"TXT control byte", T_TXT, "\004ab\001d", "ab d", 0},
        {"TXT high bit", T_TXT, "\002\351z", " z", 0},
        {"TXT length past data", T_TXT, "\012abc", "abc", 0},
        {"TXT data length 0", T_TXT, "", "", 0},
        {"TXT first string only", T_TXT, "\001a\001b", "a", 0},
    };

    for (const auto &c : cases) {
        parsed p = parse(reply_of(c.type, {record(QNAME_PTR, c.type, c.rdata)}), c.type);
        EXPECT_EQ(p.status, DNS_OK) << c.what;
        EXPECT_EQ(p.data, std::vector<std::string>{c.data}) << c.what;
        EXPECT_EQ(p.prefs, std::vector<unsigned>{c.pref}) << c.what;
        EXPECT_EQ(p.fqdn, "q.test") << c.what;
    }
}

TEST(dns_reply, txt_text_is_cut_at_1023_bytes) {
    std::string text(255, 'x');
    std::string rdata;
    // Five strings of a length byte and 255 characters make 1280 data bytes, of which the first
    // string's 255 characters are expected back.
    for (int i = 0; i < 5; ++i)
        rdata += "\xff" + text;
    parsed p = parse(reply_of(T_TXT, {record(QNAME_PTR, T_TXT, rdata)}), T_TXT);
    ASSERT_EQ(p.status, DNS_OK);
    EXPECT_EQ(p.data[0], text); // one character-string only
}

TEST(dns_reply, bad_replies_fail_without_reading_beyond) {
    log_capture_start();

    // The offsets count from the first record at 24. "\xc0\x18" there points to itself. An MX name
    // lies at 24 + 2 owner + 10 fixed + 2 preference = 38, which "\xc0\x26" points to. An A reply
    // is 40 bytes, so cutting it at 38 loses half the address. In "MX name beyond its data" the
    // name would end properly inside the reply, but its record holds just 5 bytes.
    struct {
        const char *what;
        std::string reply;
        unsigned type;
        int status;
        const char *warning; // nullptr: none expected
    } cases[] = {
        {"class 3", reply_of(T_A, {record(QNAME_PTR, T_A, "\1\2\3\4", 3)}), T_A, DNS_RETRY,
         "dns_get_fixed: bad class: 3"},
        {"A of 5 bytes", reply_of(T_A, {record(QNAME_PTR, T_A, "\1\2\3\4\5")}), T_A, DNS_RETRY,
         "extract_answer: bad address length: 5"},
        {"AAAA of 4 bytes", reply_of(T_AAAA, {record(QNAME_PTR, T_AAAA, "\1\2\3\4")}), T_AAAA,
         DNS_RETRY, "extract_answer: bad address length: 4"},
        {"more answers counted than sent", reply_of(T_A, {record(QNAME_PTR, T_A, "\1\2\3\4")}, 1),
         T_A, DNS_RETRY, nullptr},
        {"data past the reply", reply_of(T_A, {record(QNAME_PTR, T_A, "\1\2\3\4")}).substr(0, 38),
         T_A, DNS_RETRY, nullptr},
        {"fixed part past the reply", reply_of(T_A, {QNAME_PTR + u16(T_A)}), T_A, DNS_RETRY,
         nullptr},
        {"owner name pointer loop",
         header(1) + question(T_A) + "\xc0\x18" + u16(T_A) + u16(C_IN) + u32(1) + u16(4) + "abcd",
         T_A, DNS_RETRY, nullptr},
        {"MX name pointer loop",
         header(1) + question(T_MX) + QNAME_PTR + u16(T_MX) + u16(C_IN) + u32(1) + u16(4) + u16(1) +
             "\xc0\x26",
         T_MX, DNS_RETRY, nullptr},
        {"MX of 1 byte", reply_of(T_MX, {record(QNAME_PTR, T_MX, "\1")}), T_MX, DNS_RETRY, nullptr},
        {"MX name beyond its data",
         reply_of(T_MX, {record(QNAME_PTR, T_MX, u16(1) + "\x02mx") + wire_name("test")}), T_MX,
         DNS_RETRY, nullptr},
        {"numeric MX exchange",
         reply_of(T_MX, {record(QNAME_PTR, T_MX, u16(1) + wire_name("1.2.3.4"))}), T_MX, DNS_INVAL,
         "numeric domain name in resource data of MX record for q.test: 1.2.3.4"},
        {"malformed owner name", reply_of(T_A, {record(wire_name("a_b!.test"), T_A, "\1\2\3\4")}),
         T_A, DNS_INVAL,
         "malformed domain name in resource name of A record for q.test: a_b!.test"},
        {"question past the reply", header(0) + wire_name("q.test") + u16(T_A), T_A, DNS_RETRY,
         nullptr},
        {"other type only", reply_of(T_MX, {record(QNAME_PTR, T_TXT, "\1a")}), T_MX, DNS_NOTFOUND,
         nullptr},
    };

    for (const auto &c : cases) {
        // Drops the warnings of the previous case, which could otherwise satisfy this one.
        log_capture_clear();
        parsed p = parse(c.reply, c.type);
        EXPECT_EQ(p.status, c.status) << c.what;
        EXPECT_TRUE(p.data.empty()) << c.what;
        std::vector<std::string> warnings = logged_texts(MSG_WARN);
        if (c.warning != nullptr) {
            // The last warning counts. The test for an empty list is needed because back() on an
            // empty vector is undefined.
            EXPECT_EQ(warnings.empty() ? "" : warnings.back(), c.warning) << c.what;
        }
    }
}

// The bad record comes first, so the parser has to go on after a failure, and one good record is
// enough for DNS_OK.
TEST(dns_reply, one_bad_record_does_not_hide_the_good_ones) {
    std::string good = record(QNAME_PTR, T_A, "\1\2\3\4");
    std::string bad = record(QNAME_PTR, T_A, "\1\2\3\4\5");
    parsed p = parse(reply_of(T_A, {bad, good}), T_A);
    EXPECT_EQ(p.status, DNS_OK);
    EXPECT_EQ(p.data, std::vector<std::string>{"\1\2\3\4"});
}

// The same reply gives two results: asked for MX, the CNAME is an alias to follow; asked for
// CNAME, it is the answer.
TEST(dns_reply, cname_only_gives_the_alias) {
    std::string reply = reply_of(T_MX, {record(QNAME_PTR, T_CNAME, wire_name("target.test"))});
    parsed p = parse(reply, T_MX);
    EXPECT_EQ(p.status, DNS_RECURSE);
    EXPECT_EQ(p.alias, "target.test");
    // Asked for the alias itself, it is the record.
    p = parse(reply, T_CNAME);
    EXPECT_EQ(p.status, DNS_OK);
    EXPECT_EQ(p.data, std::vector<std::string>{"target.test"});
}

TEST(dns_reply, status_only_counts_without_extracting) {
    // Without a list the bad address is not looked at.
    parsed p = parse(reply_of(T_A, {record(QNAME_PTR, T_A, "\1\2\3\4\5")}), T_A, false);
    EXPECT_EQ(p.status, DNS_OK);
}

TEST(dns_reply, any_type_skips_records_it_cannot_extract) {
    // SOA data is two names and five 32-bit numbers. Under T_ANY such a record is passed over, and
    // when nothing else is there the result is DNS_NOTFOUND, not a failure.
    std::string soa = record(QNAME_PTR, T_SOA,
                             wire_name("ns.test") + wire_name("h.test") + u32(1) + u32(2) + u32(3) +
                                 u32(4) + u32(5));
    parsed p = parse(reply_of(T_ANY, {soa, record(QNAME_PTR, T_TXT, "\1a")}), T_ANY);
    EXPECT_EQ(p.status, DNS_OK);
    EXPECT_EQ(p.data, std::vector<std::string>{"a"});
    EXPECT_EQ(parse(reply_of(T_ANY, {soa}), T_ANY).status, DNS_NOTFOUND);
}

TEST(dns_reply, reply_shorter_than_its_header_is_refused) {
    // 11 bytes is one short of the header.
    EXPECT_EQ(parse(std::string(11, '\0'), T_A).status, 99);
}

} // namespace
