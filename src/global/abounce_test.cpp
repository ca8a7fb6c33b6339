// abounce_test.cpp - asynchronous notification requests against scripted
// services, with their answers and time limits taken from the event loop.
#include "abounce.h"
#include "abounce_private.h"
#include "bounce.h"
#include "dsn_mask.h"
#include "events.h"
#include "events_private.h"
#include "log_capture.h"
#include "mail_params.h"
#include "notify_testing.h"
#include "temp_queue_tree.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each completion: "context:status".
std::vector<std::string> completions;

// Runs the asynchronous requests against scripted services and checks the attributes sent, the
// status called back and the log text. Each test starts notify_peers, issues requests with this
// function as callback and runs the event loop until the completions are in. The context is a
// string that names the request, so a result can be told apart whatever order the answers arrive
// in. The completions list is shared by the tests and cleared before each one.
void record_completion(int status, void *context) {
    completions.push_back(std::string(static_cast<const char *>(context)) + ":" +
                          std::to_string(status));
}

// The time the event loop sees while fake_clock is installed; it moves only when a test sets it.
time_t fake_now;

time_t fake_clock() {
    return fake_now;
}

// Sets the service names and an empty completions list before each test, and afterwards puts back
// the clock and the time limit, which are global and would otherwise leak into the next test.
class Abounce : public ::testing::Test {
protected:
    temp_queue_tree tree;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        // These names must match the keys used in the notify_script tables.
        var_bounce_service = const_cast<char *>("bounce");
        var_defer_service = const_cast<char *>("defer");
        var_trace_service = const_cast<char *>("trace");
        completions.clear();
    }

    void TearDown() override {
        event_clock(nullptr);
        // Must equal the default in abounce.cpp, which the_seam_shortens_the_limit expects to
        // find.
        abounce_timeout(1000);
    }

    // Event-loop passes until count completions arrived (at most 10 s).
    static void run_until(size_t count) {
        // Stops early once enough completions are in. A lost answer ends the loop after ten
        // passes, so the test fails on its comparison and does not hang.
        for (int pass = 0; pass < 10 && completions.size() < count; pass++)
            event_loop(1);
    }
};

// All six requests are pending together, each with its own connection and record.
TEST_F(Abounce, requests_send_exact_lists_and_call_back_from_the_loop) {
    notify_peers peers;
    abounce_flush(0, "deferred", "Q1", "7bit", "s@example.com", "env1", DSN_RET_FULL,
                  record_completion, (void *)"flush");
    abounce_flush_verp(0, "deferred", "Q2", "7bit", "s@example.com", "", 0, "+=", record_completion,
                       (void *)"verp");
    adefer_flush(0, "deferred", "Q3", "", "s@example.com", "", 0, record_completion,
                 (void *)"dflush");
    adefer_flush_verp(NOTIFY_FLAG_CLEAN, "deferred", "Q4", "", "", "", 0, "-=", record_completion,
                      (void *)"dverp");
    adefer_warn(0, "deferred", "Q5", "", "s@example.com", "", DSN_RET_HDRS, record_completion,
                (void *)"warn");
    atrace_flush(0x400, "active", "Q6", "", "s@example.com", "", 0, record_completion,
                 (void *)"trace");
    // All the sends succeeded, so no callback may have run before the loop does.
    EXPECT_TRUE(completions.empty()) << "callbacks come from the event loop";
    run_until(6);
    // Separate services may answer in any order, so the results are sorted before comparing.
    std::sort(completions.begin(), completions.end());
    EXPECT_EQ(completions, (std::vector<std::string>{"dflush:0", "dverp:0", "flush:0", "trace:0",
                                                     "verp:0", "warn:0"}));
    std::string transcript = peers.transcript();
    // Each line is searched for by itself, since the order between services is not fixed. Q3 was
    // passed flags 0 and shows 2, Q4 was passed 1 and shows 3, and 0x400 shows as 1024. Only the
    // requests with nrequest=3 carry verp_delimiters.
    for (const char *line : {
             "bounce: nrequest=1 flags=0 queue_name=deferred queue_id=Q1 encoding=7bit "
             "sender=s@example.com envelope_id=env1 ret_flags=1\n",
             "bounce: nrequest=3 flags=0 queue_name=deferred queue_id=Q2 encoding=7bit "
             "sender=s@example.com envelope_id= ret_flags=0 verp_delimiters=+=\n",
             "defer: nrequest=1 flags=2 queue_name=deferred queue_id=Q3 encoding= "
             "sender=s@example.com envelope_id= ret_flags=0\n",
             "defer: nrequest=3 flags=3 queue_name=deferred queue_id=Q4 encoding= sender= "
             "envelope_id= ret_flags=0 verp_delimiters=-=\n",
             "defer: nrequest=2 flags=0 queue_name=deferred queue_id=Q5 encoding= "
             "sender=s@example.com envelope_id= ret_flags=2\n",
             "trace: nrequest=5 flags=1024 queue_name=active queue_id=Q6 encoding= "
             "sender=s@example.com envelope_id= ret_flags=0\n",
         })
        EXPECT_NE(transcript.find(line), std::string::npos) << line << transcript;
    EXPECT_TRUE(logged_texts().empty());
}

TEST_F(Abounce, failures_are_logged_with_the_request_word) {
    // A numeric reply reaches the callback as it is, so "3" gives 3. The replies "bad" and "close"
    // yield no status and give -1.
    struct {
        std::function<void()> request;
        const char *reply;
        const char *logged; // nullptr: nothing under NOTIFY_FLAG_CLEAN
        int status;
    } cases[] = {
        {[] { abounce_flush(0, "deferred", "Q1", "", "", "", 0, record_completion, (void *)"a"); },
         "3", "Q1: status=deferred (bounce failed)", 3},
        {[] { adefer_warn(0, "deferred", "Q2", "", "", "", 0, record_completion, (void *)"a"); },
         "bad", "Q2: status=deferred (delay warning failed)", -1},
        {[] {
             adefer_flush_verp(0, "deferred", "Q3", "", "", "", 0, "+=", record_completion,
                               (void *)"a");
         },
         "close", "Q3: status=deferred (verp failed)", -1},
        {[] { atrace_flush(0, "deferred", "Q4", "", "", "", 0, record_completion, (void *)"a"); },
         "1", "Q4: status=deferred (trace failed)", 1},
        {[] { adefer_flush(0, "deferred", "Q5", "", "", "", 0, record_completion, (void *)"a"); },
         "1", "Q5: status=deferred (bounce failed)", 1},
        {[] {
             // The clean flag keeps the log empty, yet the callback must still report -1.
             abounce_flush(NOTIFY_FLAG_CLEAN, "deferred", "Q6", "", "", "", 0, record_completion,
                           (void *)"a");
         },
         "bad", nullptr, -1},
    };

    for (const auto &c : cases) {
        // The cases share one test body, so log and completions are emptied for each.
        log_capture_clear();
        completions.clear();
        // All three services get the same reply, so a case need not say which one its request
        // contacts.
        notify_peers peers(
            notify_script{{"bounce", {c.reply}}, {"defer", {c.reply}}, {"trace", {c.reply}}});
        c.request();
        run_until(1);
        EXPECT_EQ(completions, std::vector<std::string>{"a:" + std::to_string(c.status)});
        EXPECT_EQ(logged_texts(MSG_INFO),
                  c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    }
}

TEST_F(Abounce, a_silent_service_fails_after_1000_seconds) {
    notify_peers peers(notify_script{{"bounce", {"silent"}}, {"trace", {"silent"}}});
    fake_now = time(nullptr);
    // Installed before the requests are made, so that their timers count from fake_now.
    event_clock(fake_clock);
    time_t start = fake_now;
    abounce_flush(0, "deferred", "Q1", "", "", "", 0, record_completion, (void *)"bounce");
    // Times out like the first request, but its clean flag must keep it out of the log.
    atrace_flush(NOTIFY_FLAG_CLEAN, "deferred", "Q2", "", "", "", 0, record_completion,
                 (void *)"trace");
    // One second short of the limit: the loop must leave both requests pending.
    fake_now = start + 999;
    event_loop(0);
    EXPECT_TRUE(completions.empty());
    // Exactly 1000 seconds after the start the timers are due, and the loop needs no real waiting.
    fake_now = start + 1000;
    event_loop(0);
    std::sort(completions.begin(), completions.end());
    EXPECT_EQ(completions, (std::vector<std::string>{"bounce:-1", "trace:-1"}));
    EXPECT_EQ(logged_texts(MSG_INFO),
              std::vector<std::string>{"Q1: status=deferred (bounce failed)"})
        << "none for the clean request";
}

TEST_F(Abounce, the_seam_shortens_the_limit) {
    notify_peers peers(notify_script{{"defer", {"silent"}}});
    // Returns the old limit and must come before the request, which reads the limit when it sets
    // its timer. With zero seconds the silent service times out at once.
    EXPECT_EQ(abounce_timeout(0), 1000);
    adefer_warn(0, "deferred", "Q1", "", "", "", 0, record_completion, (void *)"warn");
    run_until(1);
    EXPECT_EQ(completions, std::vector<std::string>{"warn:-1"});
    EXPECT_EQ(logged_texts(MSG_INFO),
              std::vector<std::string>{"Q1: status=deferred (delay warning failed)"});
}

} // namespace
