// Unit tests of the feedback settings and of the window steps, dead
// destinations and their revival.
#include "events.h"
#include "log_capture.h"
#include "mail_conf.h"
#include "schedd.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs feedback parsing and window changes on bare queues, with no mail, no agents and no
// deliveries. A test sets a transport's parameters, creates the transport and its one queue, then
// reports failures through fail() or successes through schedd_queue_unthrottle() and reads the
// window after each step. Since no entry exists, busy_refcount is set by hand where the window
// depends on it and put back to 0 afterwards.
class ScheddFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_FATAL);
        var_dest_con_limit = 20;
        var_dest_rcpt_limit = 50;
        var_dest_rate_delay = 0;
        var_delivery_slot_discount = 50;
        var_xport_refill_limit = 100;
        var_xport_refill_delay = 5;
        // The traces below start from these two figures: a new queue has window 4, and failures
        // that add up to one whole cohort kill it.
        var_init_dest_concurrency = 4;
        var_dest_fail_cohort_limit = 1;
        var_min_backoff_time = 300;
        // The settings are plain char pointers, hence the cast; nothing may write through them
        // while they point at literals.
        var_conc_pos_feedback = const_cast<char *>("1");
        var_conc_neg_feedback = const_cast<char *>("1");
    }

    void TearDown() override { mail_conf_flush(); }

    // Transports are never freed: each test gets names of its own.
    static std::string fresh_name() {
        // Counts across all tests of the process, so the names run fb1, fb2 and so on, and no
        // parameter set for one transport can reach another.
        static int count;
        return "fb" + std::to_string(++count);
    }

    // The parameters go in before the transport is created, because it takes its settings at that
    // moment. A pair holds the part of the parameter name after the transport name, and the value:
    // for fb3, "_destination_concurrency_limit" sets fb3_destination_concurrency_limit. Without
    // pairs the values from SetUp apply.
    static SCHEDD_TRANSPORT *
    transport(const std::vector<std::pair<std::string, std::string>> &conf = {}) {
        std::string name = fresh_name();
        for (const auto &[suffix, value] : conf)
            mail_conf_update((name + suffix).c_str(), value.c_str());
        return schedd_transport_create(name.c_str());
    }

    // The fixed name cannot clash, as each test has its own transport.
    static SCHEDD_QUEUE *queue(SCHEDD_TRANSPORT *t) {
        return schedd_queue_create(t, "site", "site");
    }

    static DSN site_failure() { return DSN{"4.4.1", "delayed", "connect timeout", "", "", "", ""}; }

    // Fails the queue as an agent's site-level status would.
    static void fail(SCHEDD_QUEUE *q) {
        // The DSN lives only until this call returns, so the tests that read q->dsn afterwards
        // also show that the queue does not point at the caller's object.
        DSN dsn = site_failure();
        schedd_queue_throttle(q, &dsn);
    }
};

// A number from 0 to 1 is accepted, alone, over a number or over the word concurrency in either
// case; blanks around the parts do no harm. Whatever is rejected becomes plain 1, which "1" itself
// also gives, so only the warning tells the two apart.
TEST_F(ScheddFeedbackTest, settings_parse_or_fall_back_to_one) {
    struct Case {
        const char *value;
        double base;
        int index;
        bool warned;
    } cases[] = {
        {"1", 1, SCHEDD_FEEDBACK_IDX_NONE, false},
        {"0.5", 0.5, SCHEDD_FEEDBACK_IDX_NONE, false},
        {"0", 0, SCHEDD_FEEDBACK_IDX_NONE, false},
        {"1/8", 0.125, SCHEDD_FEEDBACK_IDX_NONE, false},
        {" 1 / 8", 0.125, SCHEDD_FEEDBACK_IDX_NONE, false},
        {"1/concurrency", 1, SCHEDD_FEEDBACK_IDX_WIN, false},
        {"0.5/CONCURRENCY", 0.5, SCHEDD_FEEDBACK_IDX_WIN, false},
        {"2", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"0.5/", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"1/0", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"1/8x", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"1/concurrency x", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"2/concurrency", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"-1/8", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"nan", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
        {"one", 1, SCHEDD_FEEDBACK_IDX_NONE, true},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Drops the warnings of the rows before, since the check below compares the complete list.
        log_capture_clear();
        SCHEDD_FEEDBACK fb;
        std::string name = fresh_name();
        mail_conf_update((name + "_feedback").c_str(), c.value);
        // The transport's own parameter, just set, takes precedence here; the default "1" is not
        // used.
        schedd_feedback_init(&fb, name.c_str(), "_feedback", "default_feedback", "1");
        EXPECT_EQ(fb.hysteresis, 1);
        EXPECT_DOUBLE_EQ(fb.base, c.base);
        EXPECT_EQ(fb.index, c.index);
        std::vector<std::string> warnings = logged_texts(MSG_WARN);
        if (c.warned)
            EXPECT_EQ(warnings, std::vector<std::string>{name +
                                                         "_feedback: ignoring malformed or "
                                                         "unreasonable feedback: " +
                                                         c.value});
        else
            EXPECT_TRUE(warnings.empty());
    }
}

// Nothing is set under the fresh name, so the value comes from the default, and the warning has to
// point the administrator at that parameter.
TEST_F(ScheddFeedbackTest, a_bad_default_is_named_by_the_global_parameter) {
    SCHEDD_FEEDBACK fb;
    std::string name = fresh_name();
    schedd_feedback_init(&fb, name.c_str(), "_feedback", "default_feedback", "3");
    EXPECT_DOUBLE_EQ(fb.base, 1);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{
                  "default_feedback: ignoring malformed or unreasonable feedback: 3"});
}

TEST_F(ScheddFeedbackTest, transports_read_both_settings) {
    SCHEDD_TRANSPORT *t =
        transport({{"_destination_concurrency_positive_feedback", "1/4"},
                   {"_destination_concurrency_negative_feedback", "1/concurrency"}});
    EXPECT_DOUBLE_EQ(t->pos_feedback.base, 0.25);
    EXPECT_EQ(t->pos_feedback.index, SCHEDD_FEEDBACK_IDX_NONE);
    EXPECT_DOUBLE_EQ(t->neg_feedback.base, 1);
    EXPECT_EQ(t->neg_feedback.index, SCHEDD_FEEDBACK_IDX_WIN);
}

// Window 4 with the default settings: 2, then 1, then dead at the third
// site failure in a row.
TEST_F(ScheddFeedbackTest, third_site_failure_in_a_row_kills_window_four) {
    SCHEDD_QUEUE *q = queue(transport());
    // Any nonzero value would do: the check after the third failure shows that dying clears the
    // flags.
    q->dflags = 0x1800;
    ASSERT_EQ(q->window, 4);

    fail(q);
    EXPECT_EQ(q->window, 2);
    // A failure adds 1/window, taken before the window shrinks: 1/4 here, then 1/2 at window 2 and
    // 1/1 at window 1. The sums are 0.25, 0.75 and 1.75, and only the last reaches the limit of 1.
    EXPECT_DOUBLE_EQ(q->fail_cohorts, 0.25);
    EXPECT_DOUBLE_EQ(q->failure, 1);
    fail(q);
    EXPECT_EQ(q->window, 1);
    EXPECT_DOUBLE_EQ(q->fail_cohorts, 0.75);
    // The reason is recorded only at death, not while the window is merely shrinking.
    EXPECT_EQ(q->dsn, nullptr);
    fail(q);
    EXPECT_EQ(q->window, 0);
    EXPECT_DOUBLE_EQ(q->fail_cohorts, 1.75);
    ASSERT_NE(q->dsn, nullptr);
    EXPECT_STREQ(q->dsn->status, "4.4.1");
    EXPECT_STREQ(q->dsn->reason, "connect timeout");
    EXPECT_EQ(q->dflags, 0);
    EXPECT_STREQ(schedd_queue_status(q), "throttled");
}

TEST_F(ScheddFeedbackTest, a_success_between_failures_ends_the_run) {
    SCHEDD_QUEUE *q = queue(transport());
    fail(q);
    fail(q);
    ASSERT_EQ(q->window, 1);
    // Stands for the delivery that succeeds.
    q->busy_refcount = 1;
    schedd_queue_unthrottle(q);
    EXPECT_DOUBLE_EQ(q->fail_cohorts, 0);
    EXPECT_EQ(q->window, 2);
    // One failure at window 2 adds 1/2, below the limit. Had the success not cleared the 0.75 from
    // before, the sum would be 1.25 and the queue dead.
    fail(q);
    EXPECT_GT(q->window, 0);
    q->busy_refcount = 0;
}

// At window 1 a single failure is a whole cohort: 1/1 reaches the limit of 1 at once.
TEST_F(ScheddFeedbackTest, window_one_dies_at_the_first_failure) {
    SCHEDD_QUEUE *q = queue(transport({{"_initial_destination_concurrency", "1"}}));
    fail(q);
    EXPECT_EQ(q->window, 0);
    EXPECT_DOUBLE_EQ(q->fail_cohorts, 1);
}

// The window still shrinks, but stops at 1 however many failures follow.
TEST_F(ScheddFeedbackTest, cohort_limit_zero_never_dies) {
    SCHEDD_QUEUE *q = queue(transport({{"_destination_concurrency_failed_cohort_limit", "0"}}));
    for (int i = 0; i < 20; i++) {
        fail(q);
        ASSERT_GE(q->window, 1) << "failure " << i;
    }
    EXPECT_EQ(q->window, 1);
    EXPECT_EQ(q->dsn, nullptr);
}

TEST_F(ScheddFeedbackTest, positive_feedback_stops_at_busy_plus_initial_and_at_the_limit) {
    SCHEDD_TRANSPORT *t = transport({{"_destination_concurrency_limit", "9"}});
    SCHEDD_QUEUE *q = queue(t);
    // The window may grow to the busy deliveries plus the initial concurrency, here 2 + 4 = 6, so
    // idle room cannot pile up.
    q->busy_refcount = 2;
    std::vector<int> windows;
    for (int i = 0; i < 4; i++) {
        schedd_queue_unthrottle(q);
        windows.push_back(q->window);
    }
    EXPECT_EQ(windows, (std::vector<int>{5, 6, 6, 6}));
    // Now 8 + 4 = 12 would be allowed, and the destination limit of 9 stops the growth first.
    q->busy_refcount = 8;
    for (int i = 0; i < 6; i++)
        schedd_queue_unthrottle(q);
    EXPECT_EQ(q->window, 9);
    q->busy_refcount = 0;
}

TEST_F(ScheddFeedbackTest, feedback_per_window_grows_once_per_window_of_successes) {
    SCHEDD_QUEUE *q =
        queue(transport({{"_destination_concurrency_positive_feedback", "1/concurrency"}}));
    // High enough that neither stop of the test above interferes with the steps.
    q->busy_refcount = 100;
    std::vector<int> windows;
    for (int i = 0; i < 9; i++) {
        schedd_queue_unthrottle(q);
        windows.push_back(q->window);
    }
    // 1/4 a success at window 4, 1/5 at window 5: a step once success +
    // f/2 reaches 1.
    EXPECT_EQ(windows, (std::vector<int>{4, 4, 4, 5, 5, 5, 5, 5, 6}));
    q->busy_refcount = 0;
}

TEST_F(ScheddFeedbackTest, revival_sets_the_window_to_the_busy_deliveries) {
    SCHEDD_QUEUE *q = queue(transport({{"_initial_destination_concurrency", "1"}}));
    // Deliveries begun before the failure are still running when the queue comes back.
    q->busy_refcount = 3;
    fail(q);
    ASSERT_EQ(q->window, 0);
    schedd_queue_unthrottle(q);
    EXPECT_EQ(q->window, 3);
    EXPECT_EQ(q->dsn, nullptr);
    EXPECT_DOUBLE_EQ(q->success, 0);
    EXPECT_DOUBLE_EQ(q->failure, 0);

    // With nothing busy the revived window is 1, not 0, which would mean dead again.
    q->busy_refcount = 0;
    q->window = 1;
    fail(q);
    schedd_queue_unthrottle(q);
    EXPECT_EQ(q->window, 1);
}

// The revival timer: after minimal_backoff_time the queue is ready again
// and, holding no mail, removed.
TEST_F(ScheddFeedbackTest, the_revival_timer_revives_and_removes_an_empty_queue) {
    // Makes the timer due at once, so a single pass of the event loop runs it.
    var_min_backoff_time = 0;
    SCHEDD_TRANSPORT *t = transport({{"_initial_destination_concurrency", "1"}});
    SCHEDD_QUEUE *q = queue(t);
    int queues = schedd_queue_count;
    fail(q);
    ASSERT_EQ(q->window, 0);
    event_loop(0);
    // The queue is gone by now, so it is looked up by name and q is not touched.
    EXPECT_EQ(schedd_queue_find(t, "site"), nullptr);
    EXPECT_EQ(schedd_queue_count, queues - 1);
}

TEST_F(ScheddFeedbackTest, a_revival_request_cancels_the_timer) {
    var_min_backoff_time = 0;
    SCHEDD_TRANSPORT *t = transport({{"_initial_destination_concurrency", "1"}});
    SCHEDD_QUEUE *q = queue(t);
    fail(q);
    schedd_enable_queue(q);
    EXPECT_EQ(schedd_queue_find(t, "site"), nullptr);
    // A timer left behind would now touch the freed queue.
    event_loop(0);
}

// A death test runs its statement in a child process and matches what that prints on stderr, so
// the queue here stays suspended for the second one.
TEST_F(ScheddFeedbackTest, feedback_on_a_suspended_queue_is_a_panic) {
    SCHEDD_QUEUE *q = queue(transport());
    q->window = SCHEDD_QUEUE_STAT_SUSPENDED;
    EXPECT_DEATH(schedd_queue_unthrottle(q), "bad queue status: suspended");
    EXPECT_DEATH(fail(q), "bad queue status: suspended");
    q->window = 1;
}

} // namespace
