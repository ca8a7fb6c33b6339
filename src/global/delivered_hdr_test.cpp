// delivered_hdr_test.cpp - the Delivered-To scan: what counts, where it
// stops, the limit, and folding.
#include "delivered_hdr.h"
#include "fold_addr.h"
#include "log_capture.h"
#include "queue_content.h"
#include "rec_type.h"
#include "test_support.h"
#include "vstream.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the Delivered-To scan on real record files and the address folding it relies on. The
// fixture writes a message behind a dummy size record, scans it from the first content record, and
// returns those candidate addresses that the lookup finds, in candidate order. Tests therefore
// list near misses among the candidates and compare the result with the expected subset. The last
// test calls fold_addr directly, without a file.
class DeliveredHdr : public ::testing::Test {
protected:
    temp_dir dir;
    // Uses dir, so it has to be declared after it: members are initialised in declaration order.
    std::string path = dir.file("queuefile");

    void SetUp() override { log_capture_start(log_echo::labelled, MSG_FATAL); }

    // The addresses among candidates that the scan of the message finds.
    std::vector<std::string> found(const std::vector<queue_record> &records, int flags,
                                   const std::vector<std::string> &candidates) {
        // Gives the scan a nonzero start. The record takes one type byte, one length byte and the
        // three characters of "100", so the content begins at offset 5.
        std::vector<queue_record> with_prefix = {{REC_TYPE_SIZE, "100"}};
        with_prefix.insert(with_prefix.end(), records.begin(), records.end());
        VSTREAM *fp = open_queue_content(path, with_prefix);
        // The content starts after the first record (type, length, data).
        DELIVERED_HDR_INFO *info = delivered_hdr_init(fp, 1 + 1 + 3, flags);
        std::vector<std::string> result;
        for (const std::string &c : candidates)
            if (delivered_hdr_find(info, c.c_str()))
                result.push_back(c);
        delivered_hdr_free(info);
        vstream_fclose(fp);
        return result;
    }
};

using strings = std::vector<std::string>;

TEST_F(DeliveredHdr, only_headers_before_the_body_count) {
    // Covers what must not count: a continuation line that looks like a header, a longer header
    // name ending in the same words, and a line after the empty one. The lower-case name with a
    // tab and blanks still counts. The quoted address is looked up by its unquoted form.
    auto records = content_of_lines(
        {"Received: from x", "Delivered-To: a@example.com", " Delivered-To: continued@example.com",
         "delivered-to:\t  b@example.com", "X-Delivered-To: c@example.com",
         "Delivered-To: \"d e\"@example.com", "", "Delivered-To: body@example.com"});
    EXPECT_EQ(found(records, 0,
                    {"a@example.com", "b@example.com", "c@example.com", "continued@example.com",
                     "d e@example.com", "body@example.com"}),
              (strings{"a@example.com", "b@example.com", "d e@example.com"}));
}

TEST_F(DeliveredHdr, remembers_the_first_thousand) {
    std::vector<std::string> lines;
    // All addresses differ, so user999 is the thousandth entry and user1000 the first one left
    // out.
    for (int i = 0; i < 1500; i++)
        lines.push_back("Delivered-To: user" + std::to_string(i) + "@example.com");
    auto hits = found(content_of_lines(lines), 0,
                      {"user0@example.com", "user999@example.com", "user1000@example.com",
                       "user1499@example.com"});
    EXPECT_EQ(hits, (strings{"user0@example.com", "user999@example.com"}));
}

TEST_F(DeliveredHdr, folding) {
    auto records = content_of_lines({"Delivered-To: User@Example.COM"});
    // The four spellings cover each mix of folded and unfolded parts. Folding the user part alone
    // lets two of them match, since the domain still has to agree in case.
    strings candidates = {"User@Example.COM", "user@Example.COM", "User@example.com",
                          "user@example.com"};
    EXPECT_EQ(found(records, 0, candidates), (strings{"User@Example.COM"}));
    EXPECT_EQ(found(records, FOLD_OPT_USER, candidates),
              (strings{"User@Example.COM", "user@Example.COM"}));
    EXPECT_EQ(found(records, FOLD_OPT_HOST, candidates),
              (strings{"User@Example.COM", "User@example.com"}));
    // With both parts folded every spelling matches, so the result equals the candidate list.
    EXPECT_EQ(found(records, FOLD_OPT_USER | FOLD_OPT_HOST, candidates), candidates);
}

TEST(fold_addr, parts) {
    struct fold_case {
        int flags;
        const char *in;
        const char *out;
    };

    for (const fold_case &c :
         {fold_case{0, "A@B.C", "A@B.C"}, fold_case{FOLD_OPT_USER, "A@x@B.C", "a@x@B.C"},
          fold_case{FOLD_OPT_HOST, "A@x@B.C", "A@x@b.c"}, fold_case{FOLD_OPT_USER, "NoAt", "noat"},
          fold_case{FOLD_OPT_HOST, "NoAt", "NoAt"},
          fold_case{FOLD_OPT_USER | FOLD_OPT_HOST, "A@B", "a@b"}}) {
        // fold_addr changes its argument in place, so it gets a writable copy of the literal.
        std::string buf = c.in;
        EXPECT_STREQ(fold_addr(buf.data(), c.flags), c.out) << c.flags << " " << c.in;
    }
}

} // namespace
