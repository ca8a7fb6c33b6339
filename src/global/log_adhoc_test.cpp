// log_adhoc_test.cpp - the per-recipient delivery log line.
#include "log_adhoc.h"
#include "log_capture.h"
#include "mail_params.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>

namespace {

MSG_TIME at(int64_t sec, int64_t usec = 0) {
    return MSG_TIME{.sec = sec, .usec = usec};
}

struct line_case {
    const char *name;
    MSG_STATS stats;
    const char *orig_addr;
    const char *want; // the line after "Q1: to=<joe@example.com>"
};

// The times come in the order in which a message passes the stages, and a zero MSG_TIME marks a
// stage that was not reached. msg_stats_init comes first so that fields not set here have a
// defined value.
MSG_STATS stats_of(MSG_TIME incoming, MSG_TIME active, MSG_TIME handoff, MSG_TIME conn,
                   MSG_TIME done, int reuse = 0) {
    MSG_STATS stats;
    msg_stats_init(&stats);
    stats.incoming_arrival = incoming;
    stats.active_arrival = active;
    stats.agent_handoff = handoff;
    stats.conn_setup_done = conn;
    stats.deliver_done = done;
    stats.reuse_count = reuse;
    return stats;
}

class LogAdhoc : public ::testing::Test {
protected:
    // The delay resolution is a global that one of the tests changes, so each test starts again
    // from the default.
    void SetUp() override {
        log_capture_start();
        var_delay_max_res = DEF_DELAY_MAX_RES;
    }

    // Logs one delivery with a fixed queue id, recipient, relay and DSN, so that the returned line
    // varies just with the times, the reuse count and the original address. It also checks that
    // the call logs exactly one message, at the info level.
    static std::string line_for(const MSG_STATS &stats, const char *orig_addr) {
        RECIPIENT rcpt{};
        rcpt.address = "joe@example.com";
        rcpt.orig_addr = orig_addr;
        rcpt.dsn_orcpt = "";
        DSN dsn{.status = "2.0.0",
                .action = "delivered",
                .reason = "250 ok",
                .dtype = "",
                .dtext = "",
                .mtype = "",
                .mname = ""};
        // A test may call this many times, and the count below must cover the current call alone.
        log_capture_clear();
        log_adhoc("Q1", &stats, &rcpt, "mx.example[192.0.2.1]:25", &dsn, "sent");
        // EXPECT is used because gtest's ASSERT macros need a function that returns void. If
        // nothing was logged, at(0) throws instead of reading past the end.
        EXPECT_EQ(logged_messages().size(), 1u);
        EXPECT_EQ(logged_messages().at(0).first, MSG_INFO);
        return last_logged();
    }
};

TEST_F(LogAdhoc, fields_and_stages) {
    const MSG_TIME zero{};
    // In the first row the stages are 1.5, 0.12, 2.38 and 12 seconds, and 2.38 prints as 2.4
    // because two digits are kept. In the "clock backwards" row the first two differences are
    // negative and print as 0, while the last runs from 999 to 1001 and gives 2, more than the
    // total of 0.1.
    line_case cases[] = {
        {"all four stages",
         stats_of(at(1000), at(1001, 500000), at(1001, 620000), at(1004), at(1016)), "",
         ", relay=mx.example[192.0.2.1]:25, delay=16, delays=1.5/0.12/2.4/12, dsn=2.0.0, "
         "status=sent (250 ok)"},
        {"orig_to differs",
         stats_of(at(1000), at(1001, 500000), at(1001, 620000), at(1004), at(1016)),
         "postmaster@example.com",
         ", orig_to=<postmaster@example.com>, relay=mx.example[192.0.2.1]:25, delay=16, "
         "delays=1.5/0.12/2.4/12, dsn=2.0.0, status=sent (250 ok)"},
        {"orig_to only in case", stats_of(at(1000), zero, zero, zero, at(1000, 50000)),
         "Joe@Example.COM",
         ", relay=mx.example[192.0.2.1]:25, delay=0.05, delays=0.05/0/0/0, dsn=2.0.0, "
         "status=sent (250 ok)"},
        {"before the queue manager", stats_of(at(1000), zero, zero, zero, at(1003, 240000)), "",
         ", relay=mx.example[192.0.2.1]:25, delay=3.2, delays=3.2/0/0/0, dsn=2.0.0, "
         "status=sent (250 ok)"},
        {"no delivery agent", stats_of(at(1000), at(1002), zero, zero, at(1005)), "",
         ", relay=mx.example[192.0.2.1]:25, delay=5, delays=2/3/0/0, dsn=2.0.0, "
         "status=sent (250 ok)"},
        {"agent without a connection", stats_of(at(1000), at(1002), at(1003), zero, at(1007)),
         nullptr,
         ", relay=mx.example[192.0.2.1]:25, delay=7, delays=2/1/0/4, dsn=2.0.0, "
         "status=sent (250 ok)"},
        {"reused connection, third use",
         stats_of(at(1000), at(1002), at(1003), at(1003, 10000), at(1004), 2), "",
         ", relay=mx.example[192.0.2.1]:25, conn_use=3, delay=4, delays=2/1/0.01/0.99, "
         "dsn=2.0.0, status=sent (250 ok)"},
        {"clock backwards", stats_of(at(1000, 900000), at(1000, 100000), at(999), zero, at(1001)),
         "",
         ", relay=mx.example[192.0.2.1]:25, delay=0.1, delays=0/0/0/2, dsn=2.0.0, "
         "status=sent (250 ok)"},
    };
    // The row name is printed on a mismatch, since the line number is the same for each row.
    for (const line_case &c : cases)
        EXPECT_EQ(line_for(c.stats, c.orig_addr), std::string("Q1: to=<joe@example.com>") + c.want)
            << c.name;
}

TEST_F(LogAdhoc, resolution_limit_zero_gives_whole_seconds) {
    // With no digits below the second, each value is rounded by itself. The total of 16.7 becomes
    // 17, while the stages 1.4, 0.22, 2.38 and 12.7 become 1, 0, 2 and 13, which add up to 16.
    var_delay_max_res = 0;
    MSG_STATS stats =
        stats_of(at(1000), at(1001, 400000), at(1001, 620000), at(1004), at(1016, 700000));
    EXPECT_EQ(line_for(stats, ""),
              "Q1: to=<joe@example.com>, relay=mx.example[192.0.2.1]:25, delay=17, "
              "delays=1/0/2/13, dsn=2.0.0, status=sent (250 ok)");
}

TEST_F(LogAdhoc, without_deliver_done_the_end_is_now) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The arrival has no microseconds, so the delay is 100 seconds plus the current fraction of a
    // second and the run time; rounding can give 100 or 101. No later stage is set, so all of it
    // falls in the first one.
    MSG_STATS stats = stats_of(at(tv.tv_sec - 100), MSG_TIME{}, MSG_TIME{}, MSG_TIME{}, MSG_TIME{});
    std::string line = line_for(stats, "");
    // 100 seconds and the time the test took, printed as whole seconds.
    EXPECT_TRUE(line.find(", delay=100, delays=100/0/0/0,") != std::string::npos ||
                line.find(", delay=101, delays=101/0/0/0,") != std::string::npos)
        << line;
}

} // namespace
