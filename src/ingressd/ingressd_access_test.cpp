// The action values of access tables and the fixing of address statuses,
// on a session record of their own (no table is opened).
#include "cleanup_user.h"
#include "ingressd_check_alone.h"
#include "ingressd_check_int.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The reply class that result() uses when a test names none; it becomes the words "Recipient
// address" in the expected replies.
constexpr const char *RCPT = INGRESSD_NAME_RECIPIENT;

// Google Test builds a new fixture object for each test, so flags, saved values and postponed
// decisions start from a zeroed record. Within one test they pile up from call to call, and
// several tests below depend on that. The reply buffer belongs to the engine and is not reset
// here.
class TableActions : public ::testing::Test {
protected:
    char namaddr[32] = "client.example[192.0.2.7]";
    char recipient[32] = "b@example.test";
    INGRESSD_STATE state{};
    std::string last_reply;

    void SetUp() override { ingressd_check_alone_state(&state, namaddr); }

    void TearDown() override { ingressd_check_alone_free(&state); }

    // The result of one value for the recipient, and the reply it made
    // (the stage abort's too).
    int result(const char *value, const char *reply_class = RCPT) {
        try {
            // The recipient is passed twice, once as the address being judged and once as the name
            // that the reply shows between angle brackets.
            return check_table_result(&state, "texthash:t", value, recipient, recipient,
                                      reply_class, CHECK_RECIP_ACL);
        } catch (const ingressd_check_abort &abort) {
            // The added 100 keeps a verdict that was thrown apart from the same verdict returned
            // normally. A configuration error throws INGRESSD_CHECK_REJECT, so its row expects 100
            // + INGRESSD_CHECK_REJECT.
            return abort.result + 100;
        }
    }
};

// The rows share one record, so a new row must not leave a discard or a postponed decision behind,
// or the rows after it would be judged differently.
TEST_F(TableActions, VerdictsAndTheirReplies) {
    struct {
        const char *value;
        int result;
        const char *reply; // null: no verdict
    } cases[] = {
        {"DUNNO", INGRESSD_CHECK_DUNNO, nullptr},
        {"ok", INGRESSD_CHECK_OK, nullptr},
        {"RELAY", INGRESSD_CHECK_OK, nullptr},
        // A code alone is all digits: a permit, not a rejection.
        {"550", INGRESSD_CHECK_OK, nullptr},
        {"550 go away", INGRESSD_CHECK_REJECT,
         "550 5.7.1 <b@example.test>: Recipient address rejected: go away"},
        {"450 4.2.0 later", INGRESSD_CHECK_REJECT,
         "450 4.2.0 <b@example.test>: Recipient address rejected: later"},
        // The status class follows the reply code.
        {"550 4.7.1 no", INGRESSD_CHECK_REJECT,
         "550 5.7.1 <b@example.test>: Recipient address rejected: no"},
        {"REJECT", INGRESSD_CHECK_REJECT,
         "554 5.7.1 <b@example.test>: Recipient address rejected: Access denied"},
        {"reject 4.7.1 x", INGRESSD_CHECK_REJECT,
         "554 5.7.1 <b@example.test>: Recipient address rejected: x"},
        {"DEFER", INGRESSD_CHECK_REJECT,
         "450 4.7.1 <b@example.test>: Recipient address rejected: Access denied"},
        // A recipient's 5.1.7 is a sender status: sent as 5.1.3.
        {"REJECT 5.1.7 who", INGRESSD_CHECK_REJECT,
         "554 5.1.3 <b@example.test>: Recipient address rejected: who"},
        // Not a whole action word, so a restriction list; a table in it
        // is a configuration error.
        {"REJECTED", 100 + INGRESSD_CHECK_REJECT, "451 4.3.5 Server configuration error"},
        {"permit_mynetworks hash:/etc/x", 100 + INGRESSD_CHECK_REJECT,
         "451 4.3.5 Server configuration error"},
        {"  ", INGRESSD_CHECK_OK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(result(c.value), c.result);
        // Without a verdict the buffer still holds the reply of an earlier row, so there is
        // nothing to compare.
        if (c.reply) {
            EXPECT_STREQ(ingressd_check_last_reply(), c.reply);
        }
    }
}

TEST_F(TableActions, LongAndUnprintableRepliesAreMadeSafe) {
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and b, a and d are hex digits.
    std::string value = "550 \x01"
                        "bad" +
                        std::string(600, 'x');
    EXPECT_EQ(result(value.c_str()), INGRESSD_CHECK_REJECT);
    std::string reply = ingressd_check_last_reply();
    // The fixed part of the reply has 56 characters and the text 604, so 660 characters are cut to
    // the engine's MAX_REPLY_LEN.
    EXPECT_EQ(reply.size(), 510u);
    // Two spaces precede "bad": one from the reply format and one that replaced the control
    // character. A search backwards from position 0 can match just at the start, so this tests the
    // prefix.
    EXPECT_EQ(reply.rfind("550 5.7.1 <b@example.test>: Recipient address rejected:  bad", 0), 0u)
        << reply;
}

TEST_F(TableActions, SideEffectsForTheMessage) {
    EXPECT_EQ(result("FILTER relay:[192.0.2.1]"), INGRESSD_CHECK_DUNNO);
    // This malformed value comes after a good one, to show that it does not overwrite the filter
    // saved before.
    EXPECT_EQ(result("FILTER nocolon"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("REDIRECT nobody"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("REDIRECT c@example.test"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("HOLD"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("PREPEND X-Tag: one"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("PREPEND not a header"), INGRESSD_CHECK_DUNNO);
    EXPECT_STREQ(state.saved_filter, "relay:[192.0.2.1]");
    EXPECT_STREQ(state.saved_redirect, "c@example.test");
    // The assertions stop the test here, since the lines below follow the pointer and read the
    // first element.
    ASSERT_NE(state.prepend, nullptr);
    ASSERT_EQ(state.prepend->argc, 1);
    EXPECT_STREQ(state.prepend->argv[0], "X-Tag: one");
    EXPECT_EQ(state.saved_flags, CLEANUP_FLAG_HOLD);
    EXPECT_EQ(state.discard, 0);
    EXPECT_EQ(result("DISCARD"), INGRESSD_CHECK_OK);
    EXPECT_EQ(state.discard, 1);
    // Flags are added to the record, so the hold requested earlier is still there after the
    // discard.
    EXPECT_EQ(state.saved_flags, CLEANUP_FLAG_HOLD | CLEANUP_FLAG_DISCARD);
}

TEST_F(TableActions, NothingActsOutsideATransactionOrInEtrn) {
    state.sender = nullptr;
    EXPECT_EQ(result("DISCARD", INGRESSD_NAME_CLIENT), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("PREPEND X-Tag: one", INGRESSD_NAME_CLIENT), INGRESSD_CHECK_DUNNO);
    // With a sender set again, HOLD can be ignored just because of the ETRN class and not because
    // a transaction is missing.
    state.sender = "a@example.test";
    EXPECT_EQ(result("HOLD", INGRESSD_NAME_ETRN), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(state.discard, 0);
    EXPECT_EQ(state.saved_flags, 0);
    EXPECT_EQ(state.prepend, nullptr);
}

TEST_F(TableActions, PostponedDecisionsKeepTheFirst) {
    EXPECT_EQ(result("defer_if_permit 4.7.2 first"), INGRESSD_CHECK_DUNNO);
    // defer_if returns early while a decision is pending, so this value leaves both the stored
    // reason and the stored status alone.
    EXPECT_EQ(result("defer_if_permit second"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(state.defer_if_permit.active, 1);
    EXPECT_STREQ(vstring_str(state.defer_if_permit.reason), "first");
    EXPECT_STREQ(vstring_str(state.defer_if_permit.dsn), "4.7.2");
    // A later permanent verdict becomes the recorded temporary one.
    EXPECT_EQ(result("defer_if_reject"), INGRESSD_CHECK_DUNNO);
    EXPECT_EQ(result("REJECT"), INGRESSD_CHECK_REJECT);
    // REJECT alone would give a 554 reply. vreject finds the pending decision, clears it and sends
    // the recorded reply with code 450 instead.
    EXPECT_STREQ(ingressd_check_last_reply(), "450 4.7.1 Service unavailable");
    EXPECT_EQ(state.defer_if_reject.active, 0);
    // While warning only, a verdict is logged and the list goes on.
    state.warn_if_reject = 1;
    EXPECT_EQ(result("REJECT"), INGRESSD_CHECK_DUNNO);
}

TEST(DsnFix, StatusFollowsTheAddressRole) {
    struct {
        const char *status;
        const char *reply_class;
        const char *fixed;
    } cases[] = {
        {"5.1.1", INGRESSD_NAME_SENDER, "4.1.7"}, {"5.1.7", INGRESSD_NAME_RECIPIENT, "4.1.3"},
        {"4.1.2", INGRESSD_NAME_SENDER, "4.1.8"}, {"5.1.5", INGRESSD_NAME_SENDER, "4.1.0"},
        {"5.1.1", INGRESSD_NAME_CLIENT, "4.0.0"}, {"5.1.10", INGRESSD_NAME_RECIPIENT, "4.1.0"},
        {"5.1.9", INGRESSD_NAME_RECIPIENT, "4.1.0"},
        // Only address statuses change.
        {"5.7.1", INGRESSD_NAME_SENDER, "5.7.1"}, {"4.2.1", INGRESSD_NAME_CLIENT, "4.2.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.reply_class);
        EXPECT_STREQ(ingressd_dsn_fix(c.status, c.reply_class), c.fixed);
    }
}

} // namespace
