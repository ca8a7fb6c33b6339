/*
 * Checks how MIME faults turn into texts and how the parser hands its output to callbacks. The
 * fault tests pass bit masks straight to the lookup functions, with no parser involved. The
 * parsing test sets the limits, feeds records to a state, and compares the strings that the two
 * callbacks append to a shared capture with the expected sequence.
 */
#include "mail_params.h"
#include "mime_state.h"
#include "rec_type.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(mime_state, error_texts_follow_the_priority_order) {
    // 0x0c sets two fault bits, 0x04 and 0x08, yet one text comes back: that of the fault ranked
    // first.
    EXPECT_STREQ(mime_state_error(0x0c), "improper use of 8-bit data in message header");
    EXPECT_STREQ(mime_state_error(MIME_FAULT_DOMAIN | MIME_FAULT_NESTING),
                 "MIME nesting exceeds safety limit");
    EXPECT_STREQ(mime_state_error(MIME_FAULT_DOMAIN),
                 "invalid message/* or multipart/* encoding domain");
    // 0x40 belongs to no known fault. Beside a known bit it is ignored; alone it panics, as the
    // death test shows.
    const MIME_STATE_DETAIL *detail = mime_state_detail(MIME_FAULT_8BIT_BODY | 0x40);
    EXPECT_EQ(detail->code, MIME_FAULT_8BIT_BODY);
    EXPECT_STREQ(detail->dsn, "5.6.0");
    EXPECT_STREQ(detail->text, "improper use of 8-bit data in message body");
}

TEST(mime_state_death, no_error_or_an_unknown_one_panics) {
    EXPECT_DEATH(mime_state_error(0), "mime_state_error: there is no error");
    // The panic message prints the code in decimal, so 0x20 appears as 32.
    EXPECT_DEATH(mime_state_error(0x20), "mime_state_error: unknown error code 32");
    EXPECT_DEATH(mime_state_detail(0), "mime_state_detail: there is no error");
    EXPECT_DEATH(mime_state_detail(0x40), "mime_state_detail: unknown error code 64");
}

namespace {

struct capture {
    std::vector<std::string> events;
};

void head_out(void *context, int header_class, const HEADER_OPTS *, VSTRING *buf, off_t) {
    static_cast<capture *>(context)->events.push_back(
        std::to_string(header_class) + " " + std::string(vstring_str(buf), VSTRING_LEN(buf)));
}

void body_out(void *context, int rec_type, const char *text, ssize_t len, off_t) {
    static_cast<capture *>(context)->events.push_back(std::string(1, static_cast<char>(rec_type)) +
                                                      " " + std::string(text, len));
}

} // namespace

// The parser reads only len bytes of a record: what follows in memory
// (here more header text) must not reach the output.
TEST(mime_state, records_need_no_terminator) {
    var_header_limit = DEF_HEADER_LIMIT;
    var_mime_maxdepth = DEF_MIME_MAXDEPTH;
    var_mime_bound_len = DEF_MIME_BOUND_LEN;
    capture got;
    MIME_STATE *state = mime_state_alloc(0, head_out, nullptr, body_out, nullptr, nullptr, &got);
    // The length 12 passed below covers exactly "Subject: abc": 9 bytes up to the space and 3 of
    // value.
    const char text[] = "Subject: abcX-Junk: y";
    mime_state_update(state, REC_TYPE_NORM, text, 12);
    // The empty record ends the headers. It flushes the pending one to head_out and itself arrives
    // in body_out as "N ".
    mime_state_update(state, REC_TYPE_NORM, "", 0);
    mime_state_update(state, REC_TYPE_NORM, "bodyXXX", 4);
    // A record that is not message text ends the input; the result 0 means no fault was found.
    EXPECT_EQ(mime_state_update(state, REC_TYPE_XTRA, "", 0), 0);
    EXPECT_EQ(got.events, (std::vector<std::string>{"1 Subject: abc", "N ", "N body"}));
    EXPECT_EQ(mime_state_free(state), nullptr);
}
