// mail_flow_test.cpp - message-flow tokens, in forked children that hold a
// non-blocking pipe at descriptors 3 and 4 as service processes do.
#include "fd_mode.h"
#include "mail_flow.h"
#include "msg_private.h"
#include "test_support.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Puts a new non-blocking pipe at descriptors 3 and 4, clear of whatever
// the child holds there now.
void flow_pipe_at_3_and_4() {
    int fds[2];
    if (pipe(fds) < 0)
        _exit(90);
    // Both ends first move to 10 or above. If pipe() returned 4 and 5, closing the originals after
    // dup2() would close the write end just placed at 4.
    int rd = fcntl(fds[0], F_DUPFD, 10);
    int wr = fcntl(fds[1], F_DUPFD, 10);
    close(fds[0]);
    close(fds[1]);
    if (rd < 0 || wr < 0 || dup2(rd, MAIL_FLOW_READ_FD) < 0 || dup2(wr, MAIL_FLOW_WRITE_FD) < 0)
        _exit(91);
    // No spare copy may stay open, or closing descriptor 3 or 4 in a test would not close that end
    // of the pipe.
    close(rd);
    close(wr);
    // One process holds both ends, so a blocking read of the empty pipe or a write to a full one
    // would wait for ever.
    non_blocking(MAIL_FLOW_READ_FD, NON_BLOCKING);
    non_blocking(MAIL_FLOW_WRITE_FD, NON_BLOCKING);
}

void put_raw(ssize_t count) {
    // The bytes bypass mail_flow_put(), so the tests of mail_flow_get() do not rest on it.
    std::string bytes(static_cast<size_t>(count), '\0');
    if (write(MAIL_FLOW_WRITE_FD, bytes.data(), bytes.size()) != count)
        _exit(92);
}

// Runs body in a child with the pipe in place; what body prints is the
// result.
child_result in_flow_child(void (*body)()) {
    return run_in_child([body] {
        msg_exit_pause(0);
        flow_pipe_at_3_and_4();
        body();
    });
}

TEST(mail_flow, get_takes_what_there_is) {
    struct {
        void (*body)();
        const char *want;
    } cases[] = {
        // Too few: -1, and the two that were there are taken.
        {[] {
             put_raw(2);
             // The first read moves 2 and leaves 1 to get; the second finds the pipe empty and
             // fails, hence -1. The result is stored before the count is taken, because the order
             // in which printf() arguments are evaluated is unspecified.
             long got = mail_flow_get(3);
             printf("%ld %ld", got, static_cast<long>(mail_flow_count()));
         },
         "-1 0"},
        // More than one chunk.
        {[] {
             put_raw(2000);
             // This takes at least two reads, as 2000 is 1024 + 976.
             long got = mail_flow_get(2000);
             printf("%ld %ld", got, static_cast<long>(mail_flow_count()));
         },
         "2000 0"},
        {[] {
             put_raw(5);
             long got = mail_flow_get(1);
             printf("%ld %ld", got, static_cast<long>(mail_flow_count()));
         },
         "1 4"},
        {[] { printf("%ld", static_cast<long>(mail_flow_get(1))); }, "-1"},
    };

    for (const auto &c : cases) {
        // Each case has a child of its own and so begins with an empty pipe.
        child_result r = in_flow_child(c.body);
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(r.out, c.want);
    }
}

TEST(mail_flow, put_and_count) {
    struct {
        void (*body)();
        const char *want;
    } cases[] = {
        {[] {
             // 1500 tokens go out as 1024 and then 476, and the count must show their sum.
             long put = mail_flow_put(1500);
             printf("%ld %ld", put, static_cast<long>(mail_flow_count()));
         },
         "1500 1500"},
        // A full pipe takes no more.
        {[] {
             char byte = 0;
             while (write(MAIL_FLOW_WRITE_FD, &byte, 1) == 1)
                 continue;
             // The capacity depends on the system, so the count of the full pipe is compared with
             // itself later and not with a fixed number.
             long full = mail_flow_count();
             long put = mail_flow_put(1);
             printf("%ld %d", put, mail_flow_count() == full);
         },
         "-1 1"},
        {[] { printf("%ld", static_cast<long>(mail_flow_count())); }, "0"},
    };

    for (const auto &c : cases) {
        child_result r = in_flow_child(c.body);
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_EQ(r.out, c.want);
    }
}

TEST(mail_flow, count_of_a_closed_pipe_warns) {
    child_result r = in_flow_child([] {
        close(MAIL_FLOW_READ_FD);
        printf("%ld", static_cast<long>(mail_flow_count()));
    });
    EXPECT_EQ(r.out, "-1");
    EXPECT_NE(r.err.find("warning: mail_flow_count: Bad file descriptor"), std::string::npos)
        << r.err;
}

TEST(mail_flow, bad_use_ends_the_process) {
    struct {
        void (*body)();
        int signal; // 0: a fatal exit
        const char *message;
    } cases[] = {
        {[] { mail_flow_get(0); }, SIGABRT, "panic: mail_flow_get: bad length 0"},
        {[] { mail_flow_put(0); }, SIGABRT, "panic: mail_flow_put: bad length 0"},
        {[] { mail_flow_put(-5); }, SIGABRT, "panic: mail_flow_put: bad length -5"},
        {[] {
             // With a token waiting, the read alone would succeed, so it is the check of the write
             // end that ends the process.
             put_raw(1);
             close(MAIL_FLOW_WRITE_FD);
             mail_flow_get(1);
         },
         0, "fatal: fstat flow pipe write descriptor: Bad file descriptor"},
    };

    for (const auto &c : cases) {
        child_result r = in_flow_child(c.body);
        // msg_panic() shows as death by SIGABRT, msg_fatal() as exit status 1.
        if (c.signal)
            EXPECT_TRUE(r.killed_by(c.signal)) << c.message << "\n" << r.err;
        else
            EXPECT_TRUE(r.exited_with(1)) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

} // namespace
