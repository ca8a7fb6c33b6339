#include "cleanup_user.h"
#include "ingressd_check_alone.h"
#include "ingressd_milter.h"
#include "log_capture.h"
#include "mymalloc.h"
#include "vstring.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct milter_state : ::testing::Test {
    INGRESSD_STATE state;

    void SetUp() override {
        log_capture_start();
        ingressd_check_alone_state(&state, const_cast<char *>("client.example[192.0.2.7]"));
    }

    // The macro buffer is allocated by the first lookup that builds a text, so a test may end
    // without one.
    void TearDown() override {
        if (state.expand_buf)
            vstring_free(state.expand_buf);
        ingressd_check_alone_free(&state);
    }

    // Maps null to a visible word, which lets the tests tell a missing value from an empty one.
    std::string eval(const char *name) {
        const char *value = ingressd_milter_eval(name, &state);
        return value ? value : "(null)";
    }
};

TEST_F(milter_state, verdicts_become_replies_marks_and_log_lines) {
    struct {
        const char *reply;
        const char *sent; // null: nothing is sent
        int flags;
        const char *logged;
    } cases[] = {
        {"550 5.7.1 Command rejected", "550 5.7.1 Command rejected", 0,
         "NOQUEUE: milter-reject: RCPT from client.example[192.0.2.7]: 550 5.7.1 Command "
         "rejected; from=<a@example.test>"},
        {"451 4.7.1 Later", "451 4.7.1 Later", 0, "milter-reject: RCPT"},
        {"D", nullptr, CLEANUP_FLAG_DISCARD,
         "milter-discard: RCPT from client.example[192.0.2.7]: milter triggers DISCARD action;"},
        {"H", nullptr, CLEANUP_FLAG_HOLD, "milter-hold: RCPT"},
        {"S", "421 4.7.0 Server closing connection", 0, "milter-reject: RCPT"},
        {"?", "421 4.3.5 Server configuration error", 0, "NOQUEUE: reject: RCPT"},
    };

    for (const auto &c : cases) {
        // check_milter_reply() only adds bits, so a mark left by the case before would spoil the
        // comparison. The log is cleared for the same reason: one verdict must give exactly one
        // line.
        state.saved_flags = 0;
        log_capture_clear();
        const char *sent = check_milter_reply(&state, c.reply);
        EXPECT_STREQ(sent, c.sent) << c.reply;
        EXPECT_EQ(state.saved_flags, c.flags) << c.reply;
        ASSERT_EQ(logged_texts().size(), 1u) << c.reply;
        EXPECT_NE(logged_texts()[0].find(c.logged), std::string::npos) << logged_texts()[0];
    }
}

TEST_F(milter_state, client_macros) {
    state.name_status = 2; // found
    EXPECT_EQ(eval("{_}"), "client.example [192.0.2.7]");
    EXPECT_EQ(eval("_"), eval("{_}"));
    EXPECT_EQ(eval("{client_resolve}"), "OK");
    // Differs from the client name in case alone, so no forgery remark may appear.
    state.reverse_name = const_cast<char *>("CLIENT.example");
    EXPECT_EQ(eval("{_}"), "CLIENT.example [192.0.2.7]");
    state.reverse_name = const_cast<char *>("other.example");
    EXPECT_EQ(eval("{_}"), "other.example [192.0.2.7] (may be forged)");
    state.port = const_cast<char *>("unknown");
    EXPECT_EQ(eval("{client_port}"), "0");
    EXPECT_EQ(eval("{i}"), "(null)");
    state.queue_id = const_cast<char *>("4F2A1");
    EXPECT_EQ(eval("i"), "4F2A1");
    EXPECT_EQ(eval("{no_such_macro}"), "(null)");
}

TEST_F(milter_state, rejected_recipient_macros_follow_the_reply) {
    state.recipient = const_cast<char *>("x@elsewhere.test");
    state.milter_reject_text = "554 5.7.1 <x@elsewhere.test>: Relay access denied";
    EXPECT_EQ(eval("{rcpt_addr}"), "Relay access denied");
    EXPECT_EQ(eval("{rcpt_host}"), "5.7.1");
    EXPECT_EQ(eval("{rcpt_mailer}"), "error");
    // No recipient being reported: no values.
    state.recipient = nullptr;
    state.milter_reject_text = nullptr;
    EXPECT_EQ(eval("{rcpt_addr}"), "(null)");
    state.sender = nullptr;
    EXPECT_EQ(eval("{mail_addr}"), "(null)");
    // An empty sender is a value and null is none, so the two lookups must differ.
    state.sender = "";
    EXPECT_EQ(eval("{mail_addr}"), "");
}

TEST(milter_argv, holds_the_tokens_and_grows) {
    // The zeroed state has no array and no slots, which makes the first call allocate.
    INGRESSD_STATE state{};
    char words[3][8] = {"<a@b>", "SIZE=1", "BODY=7"};
    INGRESSD_TOKEN tokens[3] = {};
    for (int n = 0; n < 3; n++)
        tokens[n].strval = words[n];
    const char **args = milter_argv(&state, 1, tokens);
    EXPECT_STREQ(args[0], "<a@b>");
    EXPECT_EQ(args[1], nullptr);
    // The first call made room for 2 pointers and this one needs 4, so the array is reallocated.
    args = milter_argv(&state, 3, tokens);
    EXPECT_STREQ(args[2], "BODY=7");
    EXPECT_EQ(args[3], nullptr);
    milter_argv_free(&state);
    EXPECT_EQ(state.milter_argv, nullptr);
}

} // namespace
