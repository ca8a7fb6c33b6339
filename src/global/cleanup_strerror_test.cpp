// cleanup_strerror_test.cpp - status precedence and flag words.
#include "cleanup_user.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Pins down how status words and flag words are turned into texts, and that unknown bits end the
// process. Status cases combine two bits to show which one is reported, while the flag cases check
// the order and spacing of the words. The panics run as death tests, whose patterns are matched
// against standard error, so log capture is started first with echo on.
TEST(cleanup_stat_detail, reports_the_bit_of_highest_precedence) {
    struct {
        unsigned status;
        int smtp;
        const char *dsn;
        const char *text;
    } cases[] = {
        {0, 250, "2.0.0", "Success"},
        {0x104, 451, "4.7.1", "service unavailable"},
        {0x42, 550, "5.1.0", "no recipients specified"},
        {0x22, 451, "4.3.0", "queue file write error"},
        {0x18, 554, "5.4.0", "too many hops"},
        {0x81, 451, "4.3.0", "queue file write error"},
    };

    // In 0x22 the bit 0x20 has no row and is skipped, leaving 0x02 as the write error; in 0x42 the
    // same 0x02 loses to the missing recipients, whose row comes earlier.
    for (const auto &c : cases) {
        const CLEANUP_STAT_DETAIL *row = cleanup_stat_detail(c.status);
        EXPECT_EQ(row->smtp, c.smtp) << c.status;
        EXPECT_STREQ(row->dsn, c.dsn) << c.status;
        EXPECT_STREQ(row->text, c.text) << c.status;
        EXPECT_STREQ(cleanup_strerror(c.status), c.text) << c.status;
    }
}

TEST(cleanup_stat_detail, a_status_without_a_known_bit_panics) {
    log_capture_start(log_echo::text, MSG_PANIC);
    EXPECT_DEATH(cleanup_stat_detail(0x20), "cleanup_stat_detail: unknown status 32");
    EXPECT_DEATH(cleanup_strerror(0x200), "cleanup_strerror: unknown status 512");
}

TEST(cleanup_strflags, names_the_flags_in_table_order) {
    EXPECT_STREQ(cleanup_strflags(0), "none");
    EXPECT_STREQ(cleanup_strflags(0x41), "enable_bad_mail_bounce enable_milters");
    EXPECT_STREQ(cleanup_strflags(0x80), "enable_smtp_reply");
    EXPECT_EQ(std::string(cleanup_strflags(0xff)),
              "enable_bad_mail_bounce enable_header_body_filter hold_message discard_message "
              "enable_automatic_bcc enable_address_mapping enable_milters enable_smtp_reply");
}

TEST(cleanup_strflags, an_unknown_flag_panics) {
    log_capture_start(log_echo::text, MSG_PANIC);
    EXPECT_DEATH(cleanup_strflags(0x100), "cleanup_strflags: unrecognized flag value\\(s\\) 0x100");
    // The known bit 0x001 is cleared before the check, so only 0x300 is named.
    EXPECT_DEATH(cleanup_strflags(0x301), "unrecognized flag value\\(s\\) 0x300");
}

} // namespace
