// rcpt_buf_test.cpp - recipient buffers and the recipient attribute group.
#include "log_capture.h"
#include "memory_stream.h"
#include "rcpt_buf.h"

#include <gtest/gtest.h>
#include <string>

using namespace std::string_literals;

namespace {

// Names and values in turn, a NUL after each. The s suffix keeps the NULs inside the string, and
// the last one is spelled out because a literal's own terminator is not counted. There is no end
// marker; tests that need one add another NUL.
const std::string recipient_group = "original_recipient\0"
                                    "Joe@Example.com\0"
                                    "recipient\0"
                                    "joe@example.com\0"
                                    "offset\0"
                                    "1234\0"
                                    "dsn_orig_rcpt\0"
                                    "rfc822;Joe@Example.com\0"
                                    "notify_flags\0"
                                    "6\0"s;

// Calls rcpt_print() directly, without an enclosing attr_print0(), so that an end marker of its
// own would show up as an extra byte.
TEST(rcpt_buf, print_writes_the_group_in_order) {
    RECIPIENT rcpt{};
    rcpt.offset = 1234;
    rcpt.dsn_orcpt = "rfc822;Joe@Example.com";
    rcpt.dsn_notify = 6;
    rcpt.orig_addr = "Joe@Example.com";
    rcpt.address = "joe@example.com";
    std::string bytes = written_by(
        [&](VSTREAM *fp) { EXPECT_EQ(rcpt_print(attr_print0, fp, ATTR_FLAG_NONE, &rcpt), 0); });
    EXPECT_EQ(bytes, recipient_group) << "no end marker of its own";
}

TEST(rcpt_buf, scan_reads_the_group_and_the_view_follows) {
    // The added NUL ends the enclosing list, which the outer scan reads once the group is done.
    VSTREAM *fp = stream_of(recipient_group + "\0"s);
    RCPT_BUF *rcpb = rcpb_create();
    // The five attributes count as one here, because rcpb_scan() returns 1 for the whole group.
    EXPECT_EQ(attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(rcpb_scan, rcpb), ATTR_TYPE_END), 1);
    EXPECT_EQ(rcpb->rcpt.address, nullptr) << "the view is not set by the scan";
    RECIPIENT *r = rcpb_recipient(rcpb);
    EXPECT_STREQ(r->orig_addr, "Joe@Example.com");
    EXPECT_STREQ(r->address, "joe@example.com");
    EXPECT_EQ(r->offset, 1234);
    EXPECT_STREQ(r->dsn_orcpt, "rfc822;Joe@Example.com");
    EXPECT_EQ(r->dsn_notify, 6);
    vstream_fclose(fp);

    rcpb_reset(rcpb);
    // The view still holds the old offset and flags after the reset; this call brings it up to
    // date.
    r = rcpb_recipient(rcpb);
    EXPECT_STREQ(r->address, "");
    EXPECT_EQ(r->offset, 0);
    EXPECT_EQ(r->dsn_notify, 0);
    rcpb_free(rcpb);
}

TEST(rcpt_buf, empty_orcpt_and_zero_notify_round_trip) {
    RECIPIENT rcpt{};
    rcpt.dsn_orcpt = "";
    rcpt.orig_addr = "";
    rcpt.address = "x@example.com";
    std::string bytes = written_by([&](VSTREAM *fp) {
        attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_FUNC(rcpt_print, &rcpt), ATTR_TYPE_END);
    });
    VSTREAM *fp = stream_of(bytes);
    RCPT_BUF *rcpb = rcpb_create();
    // Leftovers in the buffer and the flags: the empty text and the zero must come from the
    // stream, not from a fresh RCPT_BUF.
    vstring_strcpy(rcpb->dsn_orcpt, "stale");
    rcpb->dsn_notify = 9;
    EXPECT_EQ(attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_FUNC(rcpb_scan, rcpb), ATTR_TYPE_END), 1);
    EXPECT_STREQ(vstring_str(rcpb->dsn_orcpt), "");
    EXPECT_EQ(rcpb->dsn_notify, 0);
    EXPECT_STREQ(vstring_str(rcpb->address), "x@example.com");
    rcpb_free(rcpb);
    vstream_fclose(fp);
}

TEST(rcpt_buf, scan_without_notify_flags_fails) {
    log_capture_start();
    // Cut just before the fifth name and closed with an end marker, so the scan finds four
    // attributes and rcpb_scan() turns that into -1.
    std::string four = recipient_group.substr(0, recipient_group.find("notify_flags"s)) + "\0"s;
    VSTREAM *fp = stream_of(four);
    RCPT_BUF *rcpb = rcpb_create();
    EXPECT_EQ(rcpb_scan(attr_scan0, fp, ATTR_FLAG_STRICT, rcpb), -1);
    rcpb_free(rcpb);
    vstream_fclose(fp);
}

} // namespace
