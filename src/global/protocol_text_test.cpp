// protocol_text_test.cpp - EHLO masks, xtext, receive overrides, internal
// filter classes, message dates and reply footers.
#include "cleanup_user.h"
#include "ehlo_mask.h"
#include "input_transp.h"
#include "int_filt.h"
#include "log_capture.h"
#include "mail_date.h"
#include "mail_params.h"
#include "scoped.h"
#include "smtp_reply_footer.h"
#include "xtext.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// Pins down the exact results of small text conversions used in mail protocols and headers, mostly
// by comparing fixed inputs with literal outputs. The tests do not depend on each other; those
// that change the filter classes or the time zone put the old value back. Calls that must end in a
// fatal error or a panic run inside death tests, with the log echoed as text so that the message
// can be matched.
TEST(ehlo_mask, parses_words_without_case_and_ignores_unknown_ones) {
    EXPECT_EQ(ehlo_mask("pipelining, 8bitmime, foo"), 0x3);
    // Tab, carriage return and line feed separate words like a comma does. The three words give
    // three bits, 0x8000, 0x800 and 0x200, of which 0x800 is DSN as the last check shows.
    EXPECT_EQ(ehlo_mask("dsn\tSILENT-DISCARD\r\nxforward"), 0x8a00);
    EXPECT_EQ(ehlo_mask(""), 0);
    EXPECT_STREQ(str_ehlo_mask(0x803), "8BITMIME PIPELINING DSN");
}

TEST(ehlo_mask, an_unknown_bit_is_fatal) {
    log_capture_start(log_echo::text, MSG_FATAL);
    EXPECT_EXIT(str_ehlo_mask(0x10000), testing::ExitedWithCode(1), "ehlo bitmask");
}

TEST(xtext, quotes_and_unquotes) {
    vstring_ptr buf(vstring_alloc(10));
    // Besides the listed "=", the space, the plus sign and the DEL byte are written as a plus and
    // two hex digits. The plus must be quoted because it introduces the quoting itself.
    EXPECT_STREQ(vstring_str(xtext_quote(buf.get(), "a=b c+d\x7f", "=")), "a+3Db+20c+2Bd+7F");
    EXPECT_STREQ(vstring_str(xtext_quote(buf.get(), "a=b", "")), "a=b");
    // Builds on the "a=b" left in the buffer by the line before.
    EXPECT_STREQ(vstring_str(xtext_quote_append(buf.get(), "\xe9", "")), "a=b+E9");
    ASSERT_NE(xtext_unquote(buf.get(), "a+3db+20+2B"), nullptr);
    EXPECT_STREQ(vstring_str(buf.get()), "a=b +");
    // One hex digit, none, a letter outside the hex range, and a digit followed by the end of the
    // text.
    for (const char *bad : {"x+4", "+", "+G0", "+0"})
        EXPECT_EQ(xtext_unquote(buf.get(), bad), nullptr) << bad;
}

TEST(input_transp, overrides_remove_their_cleanup_flags) {
    int overrides =
        input_transp_mask("receive_override_options", "no_address_mappings, no_milters");
    EXPECT_EQ(overrides, 0xa);
    // 0xff to 0x8f means that the two overrides together clear the bits 0x70.
    EXPECT_EQ(input_transp_cleanup(0xff, overrides), 0x8f);
    EXPECT_EQ(input_transp_cleanup(0xff, input_transp_mask("x", "no_header_body_checks")), 0xfd);
    // This override has no cleanup flag to clear, so the mask comes back unchanged.
    EXPECT_EQ(input_transp_cleanup(0xff, input_transp_mask("x", "no_unknown_recipient_checks")),
              0xff);
}

TEST(input_transp, an_unknown_word_is_fatal) {
    log_capture_start(log_echo::text, MSG_FATAL);
    EXPECT_EXIT(input_transp_mask("receive_override_options", "no_such"),
                testing::ExitedWithCode(1), "receive_override_options.*no_such");
}

TEST(int_filt, flags_of_configured_classes) {
    log_capture_start();
    char none[] = "", bounce[] = "bounce", both[] = "notify, bounce", blank[] = " , ";

    struct {
        char *classes;
        int mail_class;
        int want;
    } cases[] = {
        {none, INT_FILT_MASK_NOTIFY, 0},    {bounce, 0, 0},
        {bounce, INT_FILT_MASK_NOTIFY, 0},  {both, INT_FILT_MASK_NOTIFY, 0x42},
        {both, INT_FILT_MASK_BOUNCE, 0x42},
    };

    char *saved = var_int_filt_classes;
    for (const auto &c : cases) {
        var_int_filt_classes = c.classes;
        EXPECT_EQ(int_filt_flags(c.mail_class), c.want) << c.classes << " " << c.mail_class;
    }
    // Checked before the blank list is tried: none of the cases above, not even the empty setting,
    // may log anything.
    EXPECT_TRUE(logged_texts().empty());
    // Only separators and no word: the result is 0 as for an empty setting, but with a warning.
    var_int_filt_classes = blank;
    EXPECT_EQ(int_filt_flags(INT_FILT_MASK_BOUNCE), 0);
    EXPECT_EQ(last_logged(), "internal_mail_filter_classes: bad input:  , ");
    var_int_filt_classes = saved;
}

// Runs with TZ set to a POSIX zone string, restoring the old zone after.
std::string date_in_zone(const char *tz, time_t when) {
    const char *old = getenv("TZ");
    // Copied because the setenv below may invalidate the pointer. Afterwards old is only tested
    // for null, which keeps an unset TZ apart from an empty one.
    std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ; the second call does the same for the restored
    // one.
    tzset();
    std::string out = mail_date(when);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return out;
}

TEST(mail_date, formats_day_offset_and_zone) {
    const time_t jan5_2026_noon = 1767614400; // Mon, 5 Jan 2026 12:00:00 UTC
    const time_t new_year_2027 = 1798761600;  // Fri, 1 Jan 2027 00:00:00 UTC

    // In a POSIX zone string the sign is the reverse of the one printed: IST-5:30 is east of UTC,
    // so 12:00 becomes 17:30 +0530. XXX+0:30 checks that the minus survives when the hours are
    // zero. The cases around the new year check that day, month and year follow the local time.
    struct {
        const char *tz;
        time_t when;
        const char *want;
    } cases[] = {
        {"UTC0", jan5_2026_noon, "Mon,  5 Jan 2026 12:00:00 +0000 (UTC)"},
        {"XXX+0:30", jan5_2026_noon, "Mon,  5 Jan 2026 11:30:00 -0030 (XXX)"},
        {"IST-5:30", jan5_2026_noon, "Mon,  5 Jan 2026 17:30:00 +0530 (IST)"},
        {"EST+5", new_year_2027, "Thu, 31 Dec 2026 19:00:00 -0500 (EST)"},
        {"EST+5", new_year_2027 + 5 * 3600, "Fri,  1 Jan 2027 00:00:00 -0500 (EST)"},
        {"NZST-12", new_year_2027 - 3600, "Fri,  1 Jan 2027 11:00:00 +1200 (NZST)"},
    };

    for (const auto &c : cases)
        EXPECT_EQ(date_in_zone(c.tz, c.when), c.want) << c.tz;
}

const char *footer_lookup(const char *name, int, void *) {
    return std::string(name) == "host" ? "mx.example" : nullptr;
}

// The reply is placed behind six other characters and the start is given as 6, so the function has
// to work from an offset.
std::string footer(const std::string &reply, const char *tmpl, int *status) {
    vstring_ptr buf(vstring_alloc(10));
    vstring_strcpy(buf.get(), "prefix");
    vstring_strcat(buf.get(), reply.c_str());
    *status = smtp_reply_footer(buf.get(), 6, tmpl, nullptr, footer_lookup, nullptr);
    return std::string(vstring_str(buf.get()) + 6);
}

TEST(smtp_reply_footer, appends_lines_with_code_and_status) {
    int status;
    // The template holds a backslash and an n, not a newline, and is split there. The lines before
    // the last get a dash after the code, and the 5.1.1 of the reply is repeated on the added
    // lines.
    EXPECT_EQ(footer("550 5.1.1 no such user", "a\\nb", &status),
              "550-5.1.1 no such user\r\n550-5.1.1 a\r\n550 5.1.1 b");
    EXPECT_EQ(status, 0);
    // A reply that ends in CRLF must still end in one after the footer is added, and $host is
    // filled in through footer_lookup.
    EXPECT_EQ(footer("250-x\r\n250 y\r\n", "at $host", &status),
              "250-x\r\n250-y\r\n250 at mx.example\r\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(footer("421 bye", "x", &status), "421-bye\r\n421 x");
    EXPECT_EQ(status, 0);
}

TEST(smtp_reply_footer, a_malformed_reply_is_refused) {
    int status;
    // In turn: a second line without a code, a code of two digits, no text, and a code with
    // nothing after it.
    for (const char *bad : {"550 ok\r\nabc text", "55 short", "", "550"}) {
        footer(bad, "x", &status);
        EXPECT_EQ(status, -1) << bad;
    }
}

TEST(smtp_reply_footer, bad_arguments_panic) {
    log_capture_start(log_echo::text, MSG_PANIC);
    vstring_ptr buf(vstring_alloc(10));
    vstring_strcpy(buf.get(), "250 ok");
    // The buffer holds 6 characters, so 7 lies beyond its end.
    EXPECT_DEATH(smtp_reply_footer(buf.get(), 7, "x", nullptr, footer_lookup, nullptr),
                 "smtp_reply_footer: bad start: 7");
    EXPECT_DEATH(smtp_reply_footer(buf.get(), 0, "", nullptr, footer_lookup, nullptr),
                 "smtp_reply_footer: empty template");
}

} // namespace
