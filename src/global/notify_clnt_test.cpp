// notify_clnt_test.cpp - the per-recipient reports and the synchronous
// per-message requests, against scripted services in a temporary queue
// tree.
#include "bounce.h"
#include "clnt_stream_private.h"
#include "defer.h"
#include "deliver_flags.h"
#include "dsn_mask.h"
#include "flush_clnt.h"
#include "log_capture.h"
#include "mail_params.h"
#include "notify_testing.h"
#include "sent.h"
#include "temp_queue_tree.h"
#include "trace.h"
#include "verify.h"
#include "verify_clnt.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// The fixture's rcpt as it looks in a transcript. It has to be kept in step with the values in
// SetUp, since several tests paste it into the exact text they expect.
const char rcpt_group[] = "original_recipient=Joe@example.com recipient=joe@example.com "
                          "offset=1234 dsn_orig_rcpt=rfc822;Joe@example.com notify_flags=0";

// Every test gets a new fixture, so changes to rcpt or dsn do not reach the next test. Globals
// such as var_soft_bounce do outlive it and need resetting.
class NotifyClnt : public ::testing::Test {
protected:
    temp_queue_tree tree;
    MSG_STATS stats;
    RECIPIENT rcpt{};
    DSN dsn{};

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        notify_test_settings("example.com");

        msg_stats_init(&stats);
        // Arrival at 1000 and completion at 1002 give the "delay=2, delays=2/0/0/0" of the
        // expected log lines. The stages between are left as msg_stats_init set them.
        stats.incoming_arrival = {.sec = 1000, .usec = 0};
        stats.deliver_done = {.sec = 1002, .usec = 0};
        rcpt.offset = 1234;
        rcpt.dsn_orcpt = "rfc822;Joe@example.com";
        rcpt.dsn_notify = 0;
        rcpt.orig_addr = "Joe@example.com";
        rcpt.address = "joe@example.com";
        // A permanent failure with an empty action. The "failed" or "delayed" seen in the
        // transcripts therefore comes from the client under test, not from this record. Tests that
        // need another class copy it and replace the status.
        dsn = DSN{.status = "5.1.1",
                  .action = "",
                  .reason = "user unknown",
                  .dtype = "smtp",
                  .dtext = "550 5.1.1 unknown",
                  .mtype = "dns",
                  .mname = "mx.example.com"};
    }

    // Soft bounce is a global that several tests turn on; left set, it would send the bounces of
    // later tests to the defer service.
    void TearDown() override { var_soft_bounce = 0; }

    // The status words of the delivery log lines, in order.
    static std::string log_words() {
        std::string words;
        // The comma before "status=" is part of the match, so a per-message line such as "Q1:
        // status=deferred (bounce failed)" is not counted. The word ends at the space before the
        // parenthesis.
        static const std::regex word(", status=([^ ]+) \\(");
        for (const std::string &text : logged_texts(MSG_INFO)) {
            std::smatch m;
            // Words are joined by single spaces, so two log lines give "a b" and no matching line
            // gives an empty string. Comparing the result thus checks the number of lines as well
            // as their words.
            if (std::regex_search(text, m, word))
                words += (words.empty() ? "" : " ") + m[1].str();
        }
        return words;
    }

    // Each warning ends in a newline, so a comparison with the whole string also fails on an
    // extra, missing or reordered warning.
    static std::string warnings() {
        std::string all;
        for (const std::string &text : logged_texts(MSG_WARN))
            all += text + "\n";
        return all;
    }
};

using report_fn = std::function<int(int flags, const MSG_STATS *, const RECIPIENT *,
                                    const char *relay, const DSN *)>;

// Fixes the queue id at "Q1", which the expected transcripts and log lines contain, so that
// functions with this common signature can share one table.
report_fn per_recipient(int (*fn)(int, const char *, const MSG_STATS *, const RECIPIENT *,
                                  const char *, const DSN *)) {
    return [fn](int flags, const MSG_STATS *stats, const RECIPIENT *rcpt, const char *relay,
                const DSN *dsn) { return fn(flags, "Q1", stats, rcpt, relay, dsn); };
}

// bounce_one also takes the message's own attributes. Fixing them here gives it the report_fn
// signature; per_message_request_lists expects these same values in its last bounce request.
int one_bounce(int flags, const MSG_STATS *stats, const RECIPIENT *rcpt, const char *relay,
               const DSN *dsn) {
    return bounce_one(flags, "incoming", "Q1", "7bit", "sender@example.com", "env1", DSN_RET_HDRS,
                      stats, rcpt, relay, dsn);
}

// For each function, checks which services are contacted and in what order, what is logged and
// what is returned. The order matters: a fallback to defer must come after the request that
// failed.
TEST_F(NotifyClnt, flag_matrix) {
    const int mta = DELIVER_FLAG_MTA_VERIFY, user = DELIVER_FLAG_USER_VERIFY,
              record = DELIVER_FLAG_RECORD, clean = NOTIFY_FLAG_CLEAN;

    // A script gives the replies of the named services; an empty one lets all requests succeed.
    // For example, bounce_append with record and a failing trace expects "bounce trace defer trace
    // flush": the bounce is recorded, the trace fails, and the fallback deferral then makes its
    // own trace and flush requests. With clean, a failed bounce has no such fallback and no log
    // line, while defer_append still logs.
    struct {
        const char *function;
        report_fn fn;
        const char *status; // the caller's status code
        int flags;
        bool soft_bounce;
        notify_script script;
        const char *peers;    // services reached, in order
        const char *log_word; // of the delivery log line, "" for none
        int result;
    } cases[] = {
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         0,
         false,
         {},
         "bounce",
         "bounced",
         0},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         record,
         false,
         {},
         "bounce trace",
         "bounced",
         0},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         mta,
         false,
         {},
         "verify",
         "undeliverable",
         0},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         user,
         false,
         {},
         "trace",
         "undeliverable",
         0},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         0,
         true,
         {},
         "defer",
         "SOFTBOUNCE",
         -1},
        {"bounce_append", per_recipient(bounce_append), "5.1.1", clean, true, {}, "", "", -1},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         clean,
         false,
         {{"bounce", {"1"}}},
         "bounce",
         "",
         -1},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         0,
         false,
         {{"bounce", {"1"}}},
         "bounce defer flush",
         "deferred",
         -1},
        {"bounce_append",
         per_recipient(bounce_append),
         "5.1.1",
         record,
         false,
         {{"trace", {"1"}}},
         "bounce trace defer trace flush",
         "deferred",
         -1},
        {"bounce_one", one_bounce, "5.1.1", 0, false, {}, "bounce", "bounced", 0},
        {"bounce_one", one_bounce, "5.1.1", 0, true, {}, "defer", "SOFTBOUNCE", -1},
        {"bounce_one", one_bounce, "5.1.1", mta, false, {}, "verify", "undeliverable", 0},
        {"bounce_one",
         one_bounce,
         "5.1.1",
         0,
         false,
         {{"bounce", {"bad"}}},
         "bounce defer flush",
         "deferred",
         -1},
        {"defer_append",
         per_recipient(defer_append),
         "4.4.1",
         0,
         false,
         {},
         "defer flush",
         "deferred",
         -1},
        {"defer_append",
         per_recipient(defer_append),
         "4.4.1",
         record,
         false,
         {},
         "defer trace flush",
         "deferred",
         -1},
        {"defer_append",
         per_recipient(defer_append),
         "4.4.1",
         clean,
         false,
         {},
         "defer flush",
         "deferred",
         -1},
        {"defer_append",
         per_recipient(defer_append),
         "4.4.1",
         mta,
         false,
         {},
         "verify",
         "undeliverable",
         0},
        {"defer_append",
         per_recipient(defer_append),
         "4.4.1",
         user,
         false,
         {},
         "trace",
         "undeliverable",
         0},
        {"defer_append",
         per_recipient(defer_append),
         "4.4.1",
         0,
         false,
         {{"defer", {"close"}}, {"flush", {"3"}}},
         "defer flush",
         "deferred",
         -1},
        {"sent", per_recipient(sent), "2.0.0", 0, false, {}, "", "sent", 0},
        {"sent", per_recipient(sent), "2.0.0", record, false, {}, "trace", "sent", 0},
        {"sent", per_recipient(sent), "2.0.0", mta, false, {}, "verify", "deliverable", 0},
        {"sent", per_recipient(sent), "2.0.0", user, false, {}, "trace", "deliverable", 0},
        {"sent", per_recipient(sent), "2.0.0", 0, true, {}, "", "sent", 0},
        {"sent",
         per_recipient(sent),
         "2.0.0",
         record,
         false,
         {{"trace", {"1"}}},
         "trace defer trace flush",
         "deferred",
         -1},
        {"trace_append", per_recipient(trace_append), "2.0.0", 0, false, {}, "trace", "", 0},
        {"trace_append",
         per_recipient(trace_append),
         "2.0.0",
         user,
         false,
         {},
         "trace",
         "expanded",
         0},
        {"trace_append",
         per_recipient(trace_append),
         "2.0.0",
         0,
         false,
         {{"trace", {"4"}}},
         "trace",
         "",
         -1},
    };

    for (const auto &c : cases) {
        std::string name = std::string(c.function) + " flags=" + std::to_string(c.flags) +
                           (c.soft_bounce ? " soft_bounce" : "");
        // Log lines pile up across calls, so they are dropped before each case; otherwise
        // log_words would include those of earlier cases.
        log_capture_clear();
        // Set on every pass, also to false, so that a soft bounce case does not affect the one
        // after it.
        var_soft_bounce = c.soft_bounce;
        // Made anew for each case, so that services() lists only the contacts of this case and
        // replies left over from another script cannot be used.
        notify_peers peers(c.script);
        DSN my_dsn = dsn;
        my_dsn.status = c.status;
        // A marker with two uses: trace_append for a user verification logs it as the status word,
        // and the check below shows that the functions which choose another action do so in a
        // copy.
        my_dsn.action = "expanded";
        EXPECT_EQ(c.fn(c.flags, &stats, &rcpt, "mx.example.com[192.0.2.1]:25", &my_dsn), c.result)
            << name;
        EXPECT_EQ(peers.services(), c.peers) << name;
        EXPECT_EQ(log_words(), c.log_word) << name;
        EXPECT_STREQ(my_dsn.status, c.status) << name << ": the caller's record is not changed";
        EXPECT_STREQ(my_dsn.action, "expanded") << name;
    }
}

TEST_F(NotifyClnt, per_recipient_request_list) {
    notify_peers peers;
    EXPECT_EQ(bounce_append(DELIVER_FLAG_RECORD, "Q1", &stats, &rcpt, "mx.example.com", &dsn), 0);
    // Shared by both expected records, up to but not including the reason, because trace words the
    // reason differently. The action is "failed" although the record passed in has an empty one.
    std::string status_group = "status=5.1.1 diag_type=smtp diag_text=550 5.1.1 unknown "
                               "mta_type=dns mta_mname=mx.example.com action=failed ";
    // The bounce record has the plain reason, while the trace record puts "delivery via
    // mx.example.com: " before it. The flags value 1024 is the record flag, passed unchanged to
    // both services.
    EXPECT_EQ(peers.transcript(),
              "bounce: nrequest=0 flags=1024 queue_id=Q1 " + std::string(rcpt_group) + " " +
                  status_group + "reason=user unknown\n" +
                  "trace: nrequest=0 flags=1024 queue_id=Q1 " + rcpt_group + " " + status_group +
                  "reason=delivery via mx.example.com: user unknown\n");
    EXPECT_EQ(logged_texts(MSG_INFO),
              std::vector<std::string>{
                  "Q1: to=<joe@example.com>, relay=mx.example.com, delay=2, delays=2/0/0/0, "
                  "dsn=5.1.1, status=bounced (user unknown)"});
}

TEST_F(NotifyClnt, trace_reason_without_relay_none) {
    notify_peers peers;
    EXPECT_EQ(trace_append(0, "Q1", &stats, &rcpt, "none", &dsn), 0);
    // The leading space and the newline make this match the whole attribute. A reason of "delivery
    // via none: user unknown" would not be found by it.
    EXPECT_NE(peers.transcript().find(" reason=user unknown\n"), std::string::npos);
}

TEST_F(NotifyClnt, per_message_request_lists) {
    notify_peers peers;
    EXPECT_EQ(bounce_flush(0, "deferred", "Q1", "8bitmime", "s@example.com", "env1", DSN_RET_FULL),
              0);
    // The only VERP request here: it carries nrequest=3 and is the only one whose list ends with
    // verp_delimiters. The clean flag arrives as flags=1.
    EXPECT_EQ(bounce_flush_verp(NOTIFY_FLAG_CLEAN, "deferred", "Q1", "7bit", "s@example.com", "", 0,
                                "+="),
              0);
    // The caller passes flags 0, but the request is expected with flags=2, so defer_flush adds a
    // flag itself. defer_warn, next, sends the 0 it was given.
    EXPECT_EQ(defer_flush(0, "deferred", "Q1", "7bit", "s@example.com", "", 0), 0);
    EXPECT_EQ(defer_warn(0, "deferred", "Q1", "7bit", "", "", DSN_RET_HDRS), 0);
    // An empty encoding is still sent, as "encoding=", so the service gets the same attributes in
    // the same order whatever their values.
    EXPECT_EQ(trace_flush(DELIVER_FLAG_USER_VERIFY, "active", "Q1", "", "s@example.com", "", 0), 0);
    // Unlike the other requests here, this one carries a recipient and a status, so those groups
    // follow ret_flags on the same line.
    EXPECT_EQ(one_bounce(0, &stats, &rcpt, "mx.example.com", &dsn), 0);
    const std::string common = "queue_id=Q1 encoding=";
    EXPECT_EQ(peers.transcript(),
              "bounce: nrequest=1 flags=0 queue_name=deferred queue_id=Q1 encoding=8bitmime "
              "sender=s@example.com envelope_id=env1 ret_flags=1\n"
              "bounce: nrequest=3 flags=1 queue_name=deferred queue_id=Q1 encoding=7bit "
              "sender=s@example.com envelope_id= ret_flags=0 verp_delimiters=+=\n"
              "defer: nrequest=1 flags=2 queue_name=deferred queue_id=Q1 encoding=7bit "
              "sender=s@example.com envelope_id= ret_flags=0\n"
              "defer: nrequest=2 flags=0 queue_name=deferred queue_id=Q1 encoding=7bit sender= "
              "envelope_id= ret_flags=2\n"
              "trace: nrequest=5 flags=512 queue_name=active queue_id=Q1 encoding= "
              "sender=s@example.com envelope_id= ret_flags=0\n"
              "bounce: nrequest=4 flags=0 queue_name=incoming queue_id=Q1 encoding=7bit "
              "sender=sender@example.com envelope_id=env1 ret_flags=2 " +
                  std::string(rcpt_group) +
                  " status=5.1.1 diag_type=smtp diag_text=550 5.1.1 unknown mta_type=dns "
                  "mta_mname=mx.example.com action=failed reason=user unknown\n");
}

TEST_F(NotifyClnt, per_message_failures) {
    // A null logged means that no log line is expected. Only the two bounce flushes without the
    // clean flag report the deferred message; the others just return -1.
    struct {
        std::function<int()> request;
        notify_script script;
        const char *logged;
    } cases[] = {
        {[] { return bounce_flush(0, "deferred", "Q1", "", "", "", 0); },
         {{"bounce", {"1"}}},
         "Q1: status=deferred (bounce failed)"},
        {[] { return bounce_flush_verp(0, "deferred", "Q2", "", "", "", 0, "+="); },
         {{"bounce", {"bad"}}},
         "Q2: status=deferred (bounce failed)"},
        {[] { return bounce_flush(NOTIFY_FLAG_CLEAN, "deferred", "Q1", "", "", "", 0); },
         {{"bounce", {"1"}}},
         nullptr},
        {[] { return defer_flush(0, "deferred", "Q1", "", "", "", 0); },
         {{"defer", {"1"}}},
         nullptr},
        {[] { return defer_warn(0, "deferred", "Q1", "", "", "", 0); },
         {{"defer", {"close"}}},
         nullptr},
        {[] { return trace_flush(0, "deferred", "Q1", "", "", "", 0); },
         {{"trace", {"9"}}},
         nullptr},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        notify_peers peers(c.script);
        EXPECT_EQ(c.request(), -1);
        // The null case is mapped to an empty list first, because building a std::string from a
        // null pointer is undefined. Comparing whole lists also catches additional lines.
        EXPECT_EQ(logged_texts(MSG_INFO),
                  c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    }
    // These peers have no failing script, so the -1 results below come from the soft bounce
    // setting itself, before any request is made. TearDown resets the setting.
    var_soft_bounce = 1;
    notify_peers peers;
    EXPECT_EQ(bounce_flush(0, "deferred", "Q1", "", "", "", 0), -1);
    EXPECT_EQ(bounce_flush_verp(0, "deferred", "Q1", "", "", "", 0, "+="), -1);
    EXPECT_EQ(peers.transcript(), "") << "nothing is sent under soft_bounce";
}

TEST_F(NotifyClnt, class_fixups_with_warnings) {
    // The codes fail in different ways: "4.2.2" is well formed but of the wrong class for a
    // bounce, "5.1" has the right class but is incomplete, and "" has no class at all. Each is
    // replaced by the default of the function, such as 5.0.0 for a bounce.
    struct {
        report_fn fn;
        const char *status;
        const char *warning;
        const char *sent_status; // at the first service, or in the log line
    } cases[] = {
        {per_recipient(bounce_append), "4.2.2", "bounce_append: ignoring dsn code \"4.2.2\"",
         "5.0.0"},
        {per_recipient(bounce_append), "5.1", "bounce_append: ignoring dsn code \"5.1\"", "5.0.0"},
        {one_bounce, "2.0.0", "bounce_one: ignoring dsn code \"2.0.0\"", "5.0.0"},
        {per_recipient(defer_append), "5.1.1", "defer_append: ignoring dsn code \"5.1.1\"",
         "4.0.0"},
        {per_recipient(sent), "", "sent: ignoring dsn code \"\"", "2.0.0"},
        {per_recipient(sent), "4.0.0", "sent: ignoring dsn code \"4.0.0\"", "2.0.0"},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        notify_peers peers;
        DSN my_dsn = dsn;
        my_dsn.status = c.status;
        // The result is not compared, since it differs by function: defer_append returns -1 even
        // when its services succeed.
        c.fn(0, &stats, &rcpt, "relay", &my_dsn);
        EXPECT_EQ(warnings(), std::string(c.warning) + "\n");
        // at() throws when nothing was logged, which fails the test instead of reading past the
        // end of an empty list.
        std::string line = logged_texts(MSG_INFO).at(0);
        EXPECT_NE(line.find(std::string(", dsn=") + c.sent_status + ", "), std::string::npos)
            << line;
        std::string transcript = peers.transcript();
        // sent with flags 0 contacts no service, so its transcript is empty and only the log line
        // can show the replaced code.
        if (!transcript.empty()) {
            EXPECT_NE(transcript.find(std::string(" status=") + c.sent_status + " "),
                      std::string::npos)
                << transcript;
        }
        EXPECT_STREQ(my_dsn.status, c.status);
    }
}

// Only the class digit changes: 5.1.1 becomes 4.1.1 in both the defer record and the log line. The
// action becomes "delayed", and -1 tells the caller that the recipient is not finished.
TEST_F(NotifyClnt, soft_bounce_sends_a_4xx_delayed_record) {
    var_soft_bounce = 1;
    notify_peers peers;
    EXPECT_EQ(bounce_append(0, "Q1", &stats, &rcpt, "relay", &dsn), -1);
    std::string transcript = peers.transcript();
    EXPECT_NE(transcript.find("defer: nrequest=0 flags=0 queue_id=Q1 "), std::string::npos);
    EXPECT_NE(transcript.find(" status=4.1.1 "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(" action=delayed "), std::string::npos) << transcript;
    EXPECT_EQ(logged_texts(MSG_INFO).at(0),
              "Q1: to=<joe@example.com>, relay=relay, delay=2, delays=2/0/0/0, dsn=4.1.1, "
              "status=SOFTBOUNCE (user unknown)");
}

TEST_F(NotifyClnt, bounce_service_down_defers_with_4_3_0) {
    // The second argument names services that are down, in contrast to a script, where the service
    // is reached and answers with a failure.
    notify_peers peers({}, {"bounce"});
    EXPECT_EQ(bounce_append(0, "Q1", &stats, &rcpt, "relay", &dsn), -1);
    std::string transcript = peers.transcript();
    // Status and reason are replaced to describe the local failure, so 5.1.1 is not recorded as
    // the cause of the deferral. The diagnostic and remote host fields are still those of the
    // original record.
    EXPECT_NE(transcript.find("defer: nrequest=0 flags=0 queue_id=Q1 " + std::string(rcpt_group) +
                              " status=4.3.0 diag_type=smtp diag_text=550 5.1.1 unknown "
                              "mta_type=dns mta_mname=mx.example.com action=delayed "
                              "reason=bounce or trace service failure\n"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(logged_texts(MSG_INFO).at(0),
              "Q1: to=<joe@example.com>, relay=relay, delay=2, delays=2/0/0/0, dsn=4.3.0, "
              "status=deferred (bounce or trace service failure)");
}

TEST_F(NotifyClnt, defer_warns_about_each_failing_service) {
    // Statuses are written as unsigned numbers: 4294967295 is 2^32 - 1, which is -1 as a 32-bit
    // int. The flush result must count as a failure for negative values too.
    notify_peers peers(
        notify_script{{"defer", {"1"}}, {"trace", {"1"}}, {"flush", {"4294967295"}}}); // -1
    DSN my_dsn = dsn;
    my_dsn.status = "4.4.1";
    EXPECT_EQ(defer_append(DELIVER_FLAG_RECORD, "Q1", &stats, &rcpt, "relay", &my_dsn), -1);
    // The failure of one service does not stop the requests to the next. The trace warning is
    // expected twice and the others once, so the exact text fixes both order and count.
    EXPECT_EQ(warnings(), "Q1: defer service failure\n"
                          "Q1: trace service failure\n"
                          "Q1: trace service failure\n"
                          "Q1: flush service failure\n");
    // The recipient is logged as deferred even though the defer service did not accept the record.
    EXPECT_EQ(log_words(), "deferred");
}

TEST_F(NotifyClnt, notify_success_under_record_makes_two_trace_records) {
    // Together with the record flag this gives two reasons for a trace record, and each makes its
    // own request, hence "trace trace" for one delivery.
    rcpt.dsn_notify = DSN_NOTIFY_SUCCESS;
    DSN ok = dsn;
    ok.status = "2.0.0";
    ok.reason = "250 ok";
    {
        // The inner block ends these peers before the scripted ones are set up, so the two sets do
        // not overlap.
        notify_peers peers;
        EXPECT_EQ(sent(DELIVER_FLAG_RECORD, "Q1", &stats, &rcpt, "relay", &ok), 0);
        EXPECT_EQ(peers.services(), "trace trace");
        EXPECT_EQ(log_words(), "sent");
    }
    log_capture_clear();
    // Replies are used in order: the first trace request succeeds and the second fails. One
    // success is not enough, so sent returns -1 and the delivery is deferred.
    notify_peers peers(notify_script{{"trace", {"0", "1"}}});
    EXPECT_EQ(sent(DELIVER_FLAG_RECORD, "Q1", &stats, &rcpt, "relay", &ok), -1);
    std::string transcript = peers.transcript();
    // The deferral must not carry the 2.0.0 of the successful delivery; it gets 4.3.0 and a reason
    // that names the trace service.
    EXPECT_NE(transcript.find(" status=4.3.0 "), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(" action=delayed reason=Q1: trace service failed\n"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(log_words(), "deferred");
}

TEST_F(NotifyClnt, no_fast_flush_without_a_domain) {
    DSN later = dsn;
    later.status = "4.4.1";
    // None of these has text after its last '@': "joe" has no '@' at all, and "joe@host@" ends in
    // one although an earlier part looks like a domain.
    for (const char *address : {"joe", "joe@", "joe@host@", "@"}) {
        notify_peers peers;
        rcpt.address = address;
        EXPECT_EQ(defer_append(0, "Q1", &stats, &rcpt, "relay", &later), -1);
        // Only the flush request is dropped; the deferral itself is still recorded and returns -1
        // as usual.
        EXPECT_EQ(peers.services(), "defer") << address;
    }
    notify_peers peers;
    rcpt.address = "joe@host@example.com";
    defer_append(0, "Q1", &stats, &rcpt, "relay", &later);
    EXPECT_NE(peers.transcript().find("flush: request=add site=example.com queue_id=Q1\n"),
              std::string::npos);
}

TEST_F(NotifyClnt, verify_updates_both_addresses) {
    notify_peers peers;
    rcpt.orig_addr = "alias@example.com";
    DSN probe = dsn;
    // 0 means that the verify service took both updates, not that the address is deliverable; the
    // log line says undeliverable.
    EXPECT_EQ(bounce_append(DELIVER_FLAG_MTA_VERIFY, "Q1", &stats, &rcpt, "relay", &probe), 0);
    EXPECT_EQ(peers.transcript(),
              "verify: request=update address=alias@example.com recipient_status=2 "
              "reason=user unknown\n"
              "verify: request=update address=joe@example.com recipient_status=2 "
              "reason=user unknown\n");
    EXPECT_EQ(logged_texts(MSG_INFO).at(0),
              "Q1: to=<joe@example.com>, orig_to=<alias@example.com>, relay=relay, delay=2, "
              "delays=2/0/0/0, dsn=5.1.1, status=undeliverable (user unknown)");
}

TEST_F(NotifyClnt, verify_failure_and_negative_cache_off) {
    {
        // A failed update returns -1 with a warning and leaves no delivery log line, so nothing
        // claims a probe result that was not stored.
        notify_peers peers(notify_script{{"verify", {"4294967294"}}} /* -2 */);
        EXPECT_EQ(verify_append("Q1", &stats, &rcpt, "relay", &dsn, ADDR_STATUS_DEFERRED), -1);
        EXPECT_EQ(warnings(), "Q1: verify service failure\n");
        EXPECT_EQ(log_words(), "");
    }
    log_capture_clear();
    var_verify_neg_cache = 0;
    // With every service down, a result of 0 and no warnings show that verify_append makes no
    // request at all for negative results when the negative cache is off.
    notify_peers peers({}, {"bounce", "defer", "trace", "verify", "flush"});
    for (int status : {ADDR_STATUS_DEFERRED, ADDR_STATUS_BOUNCED})
        EXPECT_EQ(verify_append("Q1", &stats, &rcpt, "relay", &dsn, status), 0);
    // Both negative statuses still leave a log line each, with a word that tells them apart from
    // results that were stored.
    EXPECT_EQ(log_words(), "undeliverable-but-not-cached undeliverable-but-not-cached");
    EXPECT_EQ(warnings(), "");
}

} // namespace
