/*
 * Tests how recipients move between undecided, kept and dropped, and how server replies lead to
 * those verdicts. A fixture builds a request and a zeroed state around it; the tests give verdicts
 * directly or through the failure functions, then look at counters, list order and the recorded
 * reason. The last test needs no request and checks which reply codes set an error bit on a bare
 * session.
 */
#include "deliver_request.h"
#include "log_capture.h"
#include "smtp.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A request of n recipients r0..r(n-1) and a state for it.
struct fixture {
    DELIVER_REQUEST request{};
    SMTP_STATE *state;

    explicit fixture(int n) {
        recipient_list_init(&request.rcpt_list, RCPT_LIST_VARIANT_STATUS);
        for (int i = 0; i < n; i++)
            recipient_list_add(&request.rcpt_list, 100 + i, "", 0, "",
                               ("r" + std::to_string(i)).c_str());
        request.queue_id = const_cast<char *>("QID");
        request.nexthop = const_cast<char *>("example.test");
        // Zeroed memory gives counters, status and flags of 0, which the tests rely on: with no
        // flag set, the server does not count as the final one.
        state = static_cast<SMTP_STATE *>(calloc(1, sizeof(SMTP_STATE)));
        state->request = &request;
        state->rcpt_left = n;
        state->why = dsb_create();
    }

    ~fixture() {
        dsb_free(state->why);
        free(state);
        recipient_list_free(&request.rcpt_list);
    }

    RECIPIENT *rcpt(int n) { return request.rcpt_list.info + n; }

    // Walks the whole list rather than the first rcpt_left entries, so dropped recipients show up
    // too.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        for (int n = 0; n < request.rcpt_list.len; n++)
            names.emplace_back(rcpt(n)->address);
        return names;
    }
};

using names = std::vector<std::string>;

} // namespace

TEST(SmtpRcpt, CleanupPutsKeptRecipientsFirstAndUndecided) {
    fixture f(4);
    smtp_rcpt_drop(f.state, f.rcpt(0));
    smtp_rcpt_keep(f.state, f.rcpt(1));
    smtp_rcpt_drop(f.state, f.rcpt(2));
    smtp_rcpt_keep(f.state, f.rcpt(3));
    smtp_rcpt_cleanup(f.state);
    EXPECT_EQ(f.state->rcpt_left, 2);
    EXPECT_EQ(f.order(), (names{"r1", "r3", "r0", "r2"}));
    EXPECT_EQ(f.rcpt(0)->u.status, SMTP_RCPT_STATE_UNDECIDED);
    EXPECT_EQ(f.rcpt(1)->u.status, SMTP_RCPT_STATE_UNDECIDED);
    EXPECT_EQ(f.state->rcpt_keep + f.state->rcpt_drop, 0);

    // A second session sees only the kept ones.
    smtp_rcpt_drop(f.state, f.rcpt(0));
    // Now r1 is dropped and r3 kept. The sort covers just the two entries that were left, so r3
    // moves to the front and r0 and r2 stay where they were.
    smtp_rcpt_keep(f.state, f.rcpt(1));
    smtp_rcpt_cleanup(f.state);
    EXPECT_EQ(f.state->rcpt_left, 1);
    EXPECT_EQ(f.order()[0], "r3");
}

TEST(SmtpRcpt, CleanupPanicsOnCountMismatch) {
    log_capture_start(log_echo::text);
    // The fixture is built inside the statement, so it lives in the process that dies. One drop
    // and no keep against three recipients gives 1+0!=3; the plus is escaped because the pattern
    // is a regular expression.
    EXPECT_DEATH(
        {
            fixture f(3);
            smtp_rcpt_drop(f.state, f.rcpt(0));
            smtp_rcpt_cleanup(f.state);
        },
        "smtp_rcpt_cleanup: recipient count mismatch: 1\\+0!=3");
}

TEST(SmtpRcpt, SoftFailureBeforeTheFinalServerKeepsTheRecipient) {
    log_capture_start();
    fixture f(2);
    SMTP_RESP resp{.code = 451,
                   .dsn = "4.2.0",
                   .str = "451 4.2.0 later",
                   .dsn_buf = nullptr,
                   .str_buf = nullptr};
    smtp_rcpt_fail(f.state, f.rcpt(1), "mx.test", &resp, "host %s said: %s", "mx.test", resp.str);
    EXPECT_EQ(f.rcpt(1)->u.status, SMTP_RCPT_STATE_KEEP);
    EXPECT_EQ(f.state->rcpt_keep, 1);
    EXPECT_EQ(f.state->status, 0);
    EXPECT_EQ(last_logged(), "QID: host mx.test said: 451 4.2.0 later");
    EXPECT_STREQ(vstring_str(f.state->why->status), "4.2.0");
    EXPECT_STREQ(vstring_str(f.state->why->mname), "mx.test");
    EXPECT_STREQ(vstring_str(f.state->why->dtext), "451 4.2.0 later");
}

TEST(SmtpRcpt, SoftSiteFailureKeepsEveryUndecidedRecipient) {
    log_capture_start();
    fixture f(3);
    // r0 already has its verdict, so the site failure may touch just the other two: rcpt_keep
    // becomes 2 and r0 stays dropped.
    smtp_rcpt_drop(f.state, f.rcpt(0));
    SMTP_RESP resp{.code = 421,
                   .dsn = "4.3.2",
                   .str = "421 4.3.2 busy",
                   .dsn_buf = nullptr,
                   .str_buf = nullptr};
    EXPECT_EQ(smtp_site_fail(f.state, "mx.test", &resp, "refused: %s", resp.str), -1);
    EXPECT_EQ(f.state->rcpt_keep, 2);
    EXPECT_EQ(f.rcpt(0)->u.status, SMTP_RCPT_STATE_DROP);
    EXPECT_EQ(f.request.hop_status, nullptr);
}

TEST(SmtpRcpt, ProtocolErrorClassOfReplyCodes) {
    SMTP_SESSION session{};

    const struct {
        int code;
        bool protocol;
    } cases[] = {{354, true},  {421, false}, {500, true}, {509, true},
                 {510, false}, {550, false}, {555, true}, {600, true}};

    for (const auto &c : cases) {
        // The mask is cleared for each code, or one hit would make the codes after it look like
        // protocol errors too. The pairs 509/510 and 550/555 check both sides of a boundary.
        session.error_mask = 0;
        smtp_check_code(&session, c.code);
        EXPECT_EQ(session.error_mask != 0, c.protocol) << c.code;
    }
}
