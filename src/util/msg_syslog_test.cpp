// msg_syslog_test.cpp - the syslog channel through a record sink: level
// priorities and labels, the 2000-byte cut, facilities, printable text,
// the invalid-level panic and the UTC rule for set-id processes.
#include "msg.h"
#include "msg_syslog.h"
#include "msg_syslog_private.h"
#include "msg_vstream.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// Captures what the syslog channel would send and compares it with the expected records.
// capture_record() takes the place of syslog() and appends each formatted record to one shared
// vector, which SetUp() empties before every test. Cases that end the process or change its
// environment run in a child and are judged by its status and output. The channels, and the
// facility selected last, carry over from one test to the next within the process.
struct record {
    int priority;
    std::string text;

    bool operator==(const record &) const = default;
};

// Shows only what this process logs: a forked child appends to its own copy.
std::vector<record> records;

// Declared apart from the definition because GCC takes no attribute after the declarator of a
// function definition.
void capture_record(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void capture_record(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    // On failure the content of text is undefined, so it must not be read or freed.
    if (vasprintf(&text, fmt, ap) < 0)
        abort();
    va_end(ap);
    // The string member copies the text, so the buffer can be freed next.
    records.push_back({.priority = priority, .text = text});
    free(text);
}

// The syslog channel first, then standard error for forked children.
class msg_syslog_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a new fixture object, but the channel list lasts as long as the process;
        // hence a static flag.
        static bool registered;
        if (!registered) {
            // Set before the channel is registered, so that no record goes to the real system log.
            msg_syslog_sink(capture_record);
            msg_syslog_init("msg_syslog_test", LOG_PID, LOG_MAIL);
            msg_vstream_init("msg_syslog_test", VSTREAM_ERR);
            registered = true;
        }
        records.clear();
        // Errors logged by earlier tests would otherwise add up to the bound that ends the
        // process.
        msg_error_clear();
    }
};

TEST_F(msg_syslog_test, each_level_has_its_priority_and_label) {
    msg_info("i");
    msg_warn("w");
    msg_error("e");
    // msg_printf() only emits at the given level; msg_fatal() and msg_panic() would end the test
    // process.
    msg_printf(MSG_FATAL, "f");
    msg_printf(MSG_PANIC, "p");
    ASSERT_EQ(records.size(), 5u);
    std::vector<record> priorities_and_texts;
    // LOG_PRI() strips the facility bits, so the result does not depend on a facility another test
    // selected.
    for (const record &r : records)
        priorities_and_texts.push_back({.priority = LOG_PRI(r.priority), .text = r.text});
    EXPECT_EQ(priorities_and_texts, (std::vector<record>{
                                        {.priority = LOG_INFO, .text = "i"},
                                        {.priority = LOG_WARNING, .text = "warning: w"},
                                        {.priority = LOG_ERR, .text = "error: e"},
                                        {.priority = LOG_CRIT, .text = "fatal: f"},
                                        {.priority = LOG_CRIT, .text = "panic: p"},
                                    }));
}

TEST_F(msg_syslog_test, records_hold_at_most_2000_bytes_of_text) {
    std::string head(2000, 'h');
    std::string tail(1000, 't');
    // The head fills the limit exactly, so a single 't' in a record would show that the cut came
    // too late.
    msg_warn("%s%s", head.c_str(), tail.c_str());
    msg_info("%s%s", head.c_str(), tail.c_str());
    msg_info("%s", head.c_str());
    ASSERT_EQ(records.size(), 3u);
    // The label does not count towards the limit: this record is 2009 bytes long.
    EXPECT_EQ(records[0].text, "warning: " + head);
    EXPECT_EQ(records[1].text, head);
    EXPECT_EQ(records[2].text, head);

    // The stream channel writes the whole text.
    child_result r = run_in_child([&] { msg_warn("%s%s", head.c_str(), tail.c_str()); });
    EXPECT_EQ(r.err, "msg_syslog_test: warning: " + head + tail + "\n");
}

TEST_F(msg_syslog_test, records_carry_error_text_and_no_unprintable_bytes) {
    errno = EPERM;
    // The tab and the byte 0xe9 each become one '?'. "%m" takes the errno that msg_vprintf() saves
    // on entry.
    msg_warn("chown %s: %m", "f\to\xe9");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, std::string("warning: chown f?o?: ") + strerror(EPERM));
}

TEST_F(msg_syslog_test, facility_names_select_the_facility) {
    // The order matters at the end: local3 must be last, because the second loop expects it to be
    // still selected.
    struct {
        const char *name;
        int facility;
    } cases[] = {
        {.name = "auth", .facility = LOG_AUTH},     {.name = "cron", .facility = LOG_CRON},
        {.name = "daemon", .facility = LOG_DAEMON}, {.name = "kern", .facility = LOG_KERN},
        {.name = "lpr", .facility = LOG_LPR},       {.name = "news", .facility = LOG_NEWS},
        {.name = "syslog", .facility = LOG_SYSLOG}, {.name = "user", .facility = LOG_USER},
        {.name = "uucp", .facility = LOG_UUCP},     {.name = "local0", .facility = LOG_LOCAL0},
        {.name = "local1", .facility = LOG_LOCAL1}, {.name = "local2", .facility = LOG_LOCAL2},
        {.name = "local4", .facility = LOG_LOCAL4}, {.name = "local5", .facility = LOG_LOCAL5},
        {.name = "local6", .facility = LOG_LOCAL6}, {.name = "local7", .facility = LOG_LOCAL7},
        {.name = "mail", .facility = LOG_MAIL},     {.name = "local3", .facility = LOG_LOCAL3},
    };

    for (const auto &c : cases) {
        records.clear();
        EXPECT_TRUE(msg_syslog_facility(c.name)) << c.name;
        msg_warn("x");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, LOG_WARNING | c.facility) << c.name;
    }

    // Unknown names change nothing: local3 from above stays.
    for (const char *bad : {"bogus", "", "LOCAL3", "mail "}) {
        records.clear();
        EXPECT_FALSE(msg_syslog_facility(bad)) << bad;
        msg_info("y");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, LOG_INFO | LOG_LOCAL3) << bad;
    }
}

TEST_F(msg_syslog_test, invalid_level_panics) {
    // Level 5 is one past MSG_PANIC. msg_text() passes it on unchecked, and the syslog channel
    // panics.
    child_result r = run_in_child([] { msg_text(5, "x"); });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << r.status;
}

TEST_F(msg_syslog_test, set_id_process_logs_in_utc) {
    require_root(); // to take a set-id look

    struct {
        bool set_id;
        const char *want_tz;
    } cases[] = {
        {.set_id = false, .want_tz = "Europe/Paris"},
        {.set_id = true, .want_tz = "UTC"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] {
            setenv("TZ", "Europe/Paris", 1);
            // A different effective group is enough to make the process set-id.
            if (c.set_id && setegid(getgid() + 1) != 0)
                _exit(2);
            // The child inherits the registered flag, so this call adds no second channel; it is
            // made for its effect on TZ.
            msg_syslog_init("msg_syslog_test", LOG_PID, LOG_MAIL);
            printf("%s", getenv("TZ"));
            fflush(stdout);
        });
        // Status 2 would mean that the group could not be changed, so that TZ was never put to the
        // test.
        EXPECT_TRUE(r.exited_with(0)) << c.set_id << ": status " << r.status;
        EXPECT_EQ(r.out, c.want_tz) << c.set_id;
    }
}

} // namespace
