// msg_test.cpp - the message layer: levels, "%m", printable text, the
// default channel, the error bound, fatal and panic exits, the clean-up
// hook, dropped nested messages and rate-limited logging.
#include "log_capture.h"
#include "msg.h"
#include "msg_vstream.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Hooked to the capture channel: logs while the channel is busy.
void log_from_channel(const char *) {
    msg_warn("logged from inside a channel");
}

// Messages go to standard error under the tag "msg_test" (so forked
// children can be checked) and to the capture channel.
class msg_test : public ::testing::Test {
protected:
    void SetUp() override {
        static bool registered;
        if (!registered) {
            // Comes before the capture channel: last_words_are_never_lost expects a message on
            // standard error before the capture hook fails.
            msg_vstream_init("msg_test", VSTREAM_ERR);
            registered = true;
        }
        log_capture_start();
        // The count is global, so errors from earlier tests would bring this one closer to the
        // bound of 13.
        msg_error_clear();
        // A nonzero value switches off the rate limit in msg_rate_delay().
        msg_verbose = 0;
    }
};

// Re-executes the test program for this one test, so that no channel is
// registered yet.
TEST(msg_default, unregistered_program_logs_to_stderr_as_unknown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first message finds no channel and registers the default one; the second finds it in
    // place, so each line appears once.
    EXPECT_EXIT(
        {
            msg_warn("x");
            msg_info("y %d", 1);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^unknown: warning: x\nunknown: y 1\n$");
}

TEST_F(msg_test, every_level_reaches_the_channels_in_order) {
    msg_info("i %d", 0);
    msg_warn("w %s", "1");
    msg_error("e");
    // Emitting at the fatal or panic level does not end the process; only the msg_fatal() and
    // msg_panic() families do that.
    msg_printf(MSG_FATAL, "f");
    msg_printf(MSG_PANIC, "p");
    // msg_text() takes finished text, so the percent sign is not read as a directive.
    msg_text(MSG_WARN, "plain text, 100% as given");
    EXPECT_EQ(logged_messages(), (std::vector<std::pair<int, std::string>>{
                                     {MSG_INFO, "i 0"},
                                     {MSG_WARN, "w 1"},
                                     {MSG_ERROR, "e"},
                                     {MSG_FATAL, "f"},
                                     {MSG_PANIC, "p"},
                                     {MSG_WARN, "plain text, 100% as given"},
                                 }));
}

TEST_F(msg_test, error_text_and_unprintable_bytes) {
    std::string enoent = strerror(ENOENT);

    // Each want is what a channel receives after percentm(), formatting and printable(). In
    // "100%%m", percentm() copies the two percent signs as a pair, so the m stays a plain letter
    // and the formatter then reduces the pair to one sign.
    struct {
        const char *what;
        std::function<void()> log;
        std::string want;
    } cases[] = {
        {.what = "%m between words",
         .log = [] { msg_info("open foo: %m bar"); },
         .want = "open foo: " + enoent + " bar"},
        {.what = "doubled percent", .log = [] { msg_info("100%%m"); }, .want = "100%m"},
        {.what = "%m with arguments",
         .log = [] { msg_warn("%s: %m (%d)", "file", 3); },
         .want = "file: " + enoent + " (3)"},
        {.what = "tab, newline, byte 0xe9 and DEL",
         .log =
             [] {
                 // The literal is split because a hex escape swallows every hex digit that
                 // follows: without the breaks, the d and the e would become part of the escapes
                 // before them.
                 msg_warn("a\tb\nc\xe9"
                          "d\x7f"
                          "e f");
             },
         .want = "a?b?c?d?e f"},
        {.what = "unprintable argument text",
         .log = [] { msg_info("%s", "\x01\x1f\x80\xff"); },
         .want = "????"},
        {.what = "unprintable finished text",
         .log = [] { msg_text(MSG_INFO, "x\ry"); },
         .want = "x?y"},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        // Set right before the call, since this is the value "%m" must report.
        errno = ENOENT;
        c.log();
        // Callers may log between a failed call and their own look at errno, so logging must leave
        // it as it was.
        EXPECT_EQ(errno, ENOENT) << c.what;
        ASSERT_EQ(logged_messages().size(), 1u) << c.what;
        EXPECT_EQ(logged_messages()[0].second, c.want) << c.what;
    }
}

TEST_F(msg_test, percentm_expands_only_percent_m) {
    std::string eacces = strerror(EACCES);

    // "%%m" must come back unchanged, because the formatter still has to reduce the pair. In "50%"
    // the percent sign is the last character: percentm() copies it and stops instead of stepping
    // over the terminator.
    struct {
        const char *in;
        std::string want;
    } cases[] = {
        {.in = "%m", .want = eacces},
        {.in = "a %m b %m", .want = "a " + eacces + " b " + eacces},
        {.in = "%%m %d", .want = "%%m %d"},
        {.in = "50%", .want = "50%"},
        {.in = "", .want = ""},
    };

    // percentm() returns one static buffer that the next call overwrites, so each result is
    // compared at once.
    for (const auto &c : cases)
        EXPECT_EQ(percentm(c.in, EACCES), c.want) << c.in;
}

TEST_F(msg_test, messages_logged_from_a_channel_are_dropped) {
    // The hook runs while msg_vprintf() holds its lock, so the nested msg_warn() returns without
    // touching the shared buffer that holds "outer".
    log_capture_hook(log_from_channel);
    msg_info("outer");
    log_capture_hook(nullptr);
    // Shows that the lock was released once the outer message was done.
    msg_info("after");
    EXPECT_EQ(logged_messages(),
              (std::vector<std::pair<int, std::string>>{{MSG_INFO, "outer"}, {MSG_INFO, "after"}}));
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(msg_test, the_error_bound_ends_the_process) {
    // The message that reaches the bound is itself logged. With a limit of 13, twelve errors pass
    // and "last straw" is the thirteenth; with a limit of 2, one passes and "last straw" is the
    // second.
    struct {
        int limit;
        int errors;
    } cases[] = {
        {.limit = 13, .errors = 13},
        {.limit = 2, .errors = 2},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] {
            // The first case leaves the limit alone, so it checks the built-in default; the other
            // reads that default back as the previous value.
            if (c.limit != 13)
                printf("previous limit %d\n", msg_error_limit(c.limit));
            for (int i = 1; i < c.errors; i++)
                msg_error("bad thing %d", i);
            printf("still running\n");
            // The next error ends the child through _exit(), which does not write out stdio
            // buffers.
            fflush(stdout);
            msg_error("last straw");
            printf("never here\n");
        });
        EXPECT_TRUE(r.exited_with(1)) << c.limit << ": status " << r.status;
        EXPECT_EQ(r.out,
                  (c.limit != 13 ? "previous limit 13\n" : "") + std::string("still running\n"))
            << c.limit;
        EXPECT_EQ(count_of(r.err, "msg_test: error: bad thing"), static_cast<size_t>(c.errors - 1));
        // The error comes out first and the fatal message follows, since vmsg_error() counts only
        // after logging.
        EXPECT_NE(r.err.find("msg_test: error: last straw\n"
                             "msg_test: fatal: too many errors - program terminated\n"),
                  std::string::npos)
            << r.err;
    }

    // Clearing the count starts over.
    child_result r = run_in_child([] {
        // Makes 36 errors in all but never more than 12 since the last clear, one short of the
        // bound.
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < 12; i++)
                msg_error("e");
            msg_error_clear();
        }
    });
    EXPECT_TRUE(r.exited_with(0)) << r.status;
}

// Printed by the hook, so a second run would show up as "hook 2" in the child's output.
int hook_calls;

// Calls msg_fatal() while an exit is under way. msg_first_exit() is false by then, so nothing is
// logged, the hook does not run again, and the process ends with the default status. That is why
// the case that starts with status 3 expects 1.
void hook_that_fails_again() {
    printf("hook %d\n", ++hook_calls);
    fflush(stdout);
    msg_fatal("from the hook");
}

void hook_that_prints() {
    printf("hook\n");
    // The process leaves through _exit() soon after the hook, so buffered output would be lost.
    fflush(stdout);
}

TEST_F(msg_test, fatal_runs_the_hook_once_and_exits_with_the_status) {
    EXPECT_EQ(test_default_exit_pause(), 1u) << "the default pause is one second";

    // The expected err is compared in full, so a fatal message logged twice would fail the case.
    struct {
        const char *what;
        MSG_CLEANUP_FN hook;
        std::function<void()> fail;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {.what = "fatal",
         .hook = nullptr,
         .fail = [] { msg_fatal("no %s", "config"); },
         .status = 1,
         .out = "",
         .err = "msg_test: fatal: no config\n"},
        {.what = "fatal with status",
         .hook = hook_that_prints,
         .fail = [] { msg_fatal_status(75, "try later"); },
         .status = 75,
         .out = "hook\n",
         .err = "msg_test: fatal: try later\n"},
        {.what = "fatal from the hook",
         .hook = hook_that_fails_again,
         .fail = [] { msg_fatal_status(3, "first"); },
         .status = 1,
         .out = "hook 1\n",
         .err = "msg_test: fatal: first\n"},
        {.what = "fatal with a changed default",
         .hook = nullptr,
         .fail =
             [] {
                 // Takes effect in the child alone, so the changed default does not reach the
                 // cases that follow.
                 msg_fatal_default_status(75);
                 msg_fatal("no %s", "config");
             },
         .status = 75,
         .out = "",
         .err = "msg_test: fatal: no config\n"},
        {.what = "a named status beside a changed default",
         .hook = nullptr,
         .fail =
             [] {
                 msg_fatal_default_status(75);
                 // A status given by the caller is used as is; the default serves msg_fatal()
                 // only.
                 msg_fatal_status(64, "usage");
             },
         .status = 64,
         .out = "",
         .err = "msg_test: fatal: usage\n"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] {
            // Installed in the child, so the test process itself keeps no clean-up hook from these
            // cases.
            msg_cleanup(c.hook);
            c.fail();
        });
        EXPECT_TRUE(r.exited_with(c.status)) << c.what << ": status " << r.status;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST_F(msg_test, panic_aborts_without_the_hook) {
    child_result r = run_in_child([] {
        // The hook is set only to show that it is not called: vmsg_panic() does not consult it,
        // and the output must stay empty.
        msg_cleanup(hook_that_prints);
        msg_panic("broken %s", "invariant");
    });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "msg_test: panic: broken invariant\n");
}

// Warns without the compiler's format check.
void unchecked_warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmsg_warn(fmt, ap);
    va_end(ap);
}

// Runs while both message locks are held, so the text is formatted on the stack and handed to the
// channels directly. Should a channel call this again for that text, the exit has already begun
// and the process ends without another message.
void fatal_from_channel(const char *) {
    msg_fatal("channel %s", "failed");
}

TEST_F(msg_test, c_length_modifiers_log_cleanly) {
    size_t n = 42;
    // "% d" puts a space before a positive number, which gives two spaces before the 3, and "%#x"
    // adds the 0x prefix.
    msg_warn("%zu bytes, %lld, %jd, % d, %#x", n, -1LL, intmax_t{7}, 3, 255U);
    EXPECT_EQ(last_logged(), "42 bytes, -1, 7,  3, 0xff");
}

// A fatal or panic call made while a message is being emitted is not
// dropped: its text reaches every channel before the process ends.
TEST_F(msg_test, last_words_are_never_lost) {
    // In the first case the formatter panics with "count " still in the shared buffer, so the
    // unfinished warning never appears, only the panic. In the second, "routine" has already
    // reached standard error when the capture channel's hook fails, so both lines appear.
    struct {
        const char *what;
        std::function<void()> fail;
        // Tells the two endings apart: a panic dies from SIGABRT, a fatal error exits with status
        // 1.
        bool aborts;
        std::string err;
    } cases[] = {
        {.what = "the formatter refuses a directive",
         .fail = [] { unchecked_warn("count %q", 1); },
         .aborts = true,
         .err = "msg_test: panic: vbuf_print: unknown format type: q\n"},
        {.what = "a channel fails",
         .fail =
             [] {
                 log_capture_hook(fatal_from_channel);
                 msg_info("routine");
             },
         .aborts = false,
         .err = "msg_test: routine\nmsg_test: fatal: channel failed\n"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] { c.fail(); });
        EXPECT_TRUE(c.aborts ? r.killed_by(SIGABRT) : r.exited_with(1))
            << c.what << ": status " << r.status;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// The attribute lets the compiler check calls, and it has to stand on a declaration of its own.
void rate_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void rate_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // msg_rate_delay() formats the text first and passes it as an argument, so a percent sign in
    // it, as in "full 100%", is not formatted a second time.
    EXPECT_STREQ(fmt, "%s");
    vmsg_info(fmt, ap);
    va_end(ap);
}

TEST_F(msg_test, rate_delay_logs_at_most_once_per_interval) {
    // Zero lies far more than 60 seconds back, so the first message is always due.
    time_t stamp = 0;
    msg_rate_delay(&stamp, 60, rate_log, "full %s", "100%");
    time_t first = stamp;
    // A message that goes out moves the stamp to the current time.
    EXPECT_GE(first, time(nullptr) - 1);
    // The stamp is now later than the current time less 60, so this one is dropped.
    msg_rate_delay(&stamp, 60, rate_log, "again");
    // A dropped message leaves the stamp alone; otherwise a steady stream of calls would push the
    // next message back for ever.
    EXPECT_EQ(stamp, first);

    stamp = time(nullptr) - 59; // not yet
    // A message is dropped while the stamp is greater than now - 60, and now - 59 is.
    msg_rate_delay(&stamp, 60, rate_log, "too soon");
    stamp = time(nullptr) - 61; // interval over
    // Here now - 61 is not greater than now - 60, so the message goes out and the stamp is
    // renewed.
    msg_rate_delay(&stamp, 60, rate_log, "interval over");
    EXPECT_GE(stamp, time(nullptr) - 1);

    // With a delay of 0 the stamp is neither read nor written, so both messages go out and the odd
    // value survives.
    time_t untouched = 12345;
    msg_rate_delay(&untouched, 0, rate_log, "no delay");
    msg_rate_delay(&untouched, 0, rate_log, "no delay");
    // Verbose logging bypasses the limit: the stamp was renewed just above, yet both messages must
    // appear.
    msg_verbose = 1;
    msg_rate_delay(&stamp, 60, rate_log, "verbose");
    msg_rate_delay(&stamp, 60, rate_log, "verbose");
    msg_verbose = 0;
    EXPECT_EQ(untouched, 12345);

    EXPECT_EQ(logged_texts(), (std::vector<std::string>{"full 100%", "interval over", "no delay",
                                                        "no delay", "verbose", "verbose"}));

    // A negative delay panics before the stamp is looked at, so the check needs a child.
    child_result r = run_in_child([] {
        time_t t = 0;
        msg_rate_delay(&t, -1, msg_info, "x");
    });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << r.status;
    EXPECT_EQ(r.err, "msg_test: panic: msg_rate_delay: bad message rate delay: -1\n");
}

// Whether the process holds an epoll descriptor.
bool has_epoll_descriptor() {
    std::error_code ec;
    // With an error code passed in, a directory that cannot be opened gives an empty loop, and the
    // answer is false, rather than an exception.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        // A link that cannot be read gives an empty path, which does not match. Linux shows an
        // epoll descriptor under this name.
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() ==
            "anon_inode:[eventpoll]")
            return true;
    }
    return false;
}

// The rate limit reads the wall clock: it neither depends on an event loop
// that may never run (or has stopped) nor creates one.
TEST_F(msg_test, rate_delay_needs_no_event_loop) {
    child_result r = run_in_child([] {
        // Status 2 means that the child started with an epoll descriptor, so the check at the end
        // could prove nothing.
        if (has_epoll_descriptor())
            _exit(2);
        time_t stamp = time(nullptr) - 61;
        msg_rate_delay(&stamp, 60, msg_info, "first");
        // The first message set the stamp to the present; it is moved back so that the second is
        // due as well.
        stamp = time(nullptr) - 61;
        msg_rate_delay(&stamp, 60, msg_info, "second");
        // Status 3 means that the rate limit itself created an epoll descriptor.
        _exit(has_epoll_descriptor() ? 3 : 0);
    });
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    EXPECT_EQ(r.err, "msg_test: first\nmsg_test: second\n");
}

} // namespace
