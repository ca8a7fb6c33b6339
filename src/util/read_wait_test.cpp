// read_wait_test.cpp - readiness waits and one-call timed reads and writes.
#include "iostuff.h"
#include "pipe_fds.h"
#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes until the descriptor refuses more. It leaves O_NONBLOCK set, so tests of blocking
// behaviour clear the flag afterwards.
void fill_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096] = {};
    while (write(fd, buf, sizeof(buf)) > 0)
        ;
}

// End of input counts as readable, since a read then returns 0 without blocking; only the idle
// pipe, with its writer still open, times out.
TEST(timed_io, waits_report_readiness_end_of_input_and_time_out) {
    enum class state { idle, data, eof };

    struct {
        state st;
        int wait_result;
        int readable_result;
    } cases[] = {
        {.st = state::idle, .wait_result = -1, .readable_result = 0},
        {.st = state::data, .wait_result = 0, .readable_result = 1},
        {.st = state::eof, .wait_result = 0, .readable_result = 1},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.st));
        pipe_fds p;
        if (c.st == state::data) {
            ASSERT_EQ(write(p.wr, "z", 1), 1);
        }
        if (c.st == state::eof)
            p.close_writer();
        errno = 0;
        double start = now_sec();
        EXPECT_EQ(read_wait(p.rd, 0), c.wait_result);
        // A zero time-out is a single check, so even the idle case must return at once.
        EXPECT_LT(now_sec() - start, 0.5);
        if (c.wait_result < 0) {
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        EXPECT_EQ(readable(p.rd), c.readable_result);

        char buf[8];
        if (c.st != state::idle) {
            // The idle case is left out because it would spend the whole second waiting.
            EXPECT_EQ(timed_read(p.rd, buf, sizeof(buf), 1, nullptr), c.st == state::data ? 1 : 0);
        }
    }
}

TEST(timed_io, slow_write_wait_sees_a_full_pipe) {
    pipe_fds p;
    EXPECT_EQ(write_wait(p.wr, 0), 0);
    fill_nonblocking(p.wr);
    errno = 0;
    EXPECT_EQ(write_wait(p.wr, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    // Without a time-out there is no wait: a full non-blocking descriptor fails.
    char byte = 'x';
    EXPECT_EQ(timed_write(p.wr, &byte, 1, 0, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    // With a time-out the same full pipe is waited on first, so the error becomes ETIMEDOUT
    // instead of EAGAIN.
    EXPECT_EQ(timed_write(p.wr, &byte, 1, 1, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    // A reader makes room again.
    char buf[65536];
    // The write end stays open, so a blocking read would hang once the pipe is drained;
    // non-blocking, it fails and ends the loop.
    fcntl(p.rd, F_SETFL, fcntl(p.rd, F_GETFL) | O_NONBLOCK);
    while (read(p.rd, buf, sizeof(buf)) > 0)
        ;
    EXPECT_EQ(timed_write(p.wr, &byte, 1, 1, nullptr), 1);
}

// A blocking socket whose buffer is full: the write waits for room within
// the time-out instead of blocking for good, and the would-block answer
// that sent it waiting does not show in errno afterwards.
TEST(timed_io, slow_timed_write_waits_on_a_full_blocking_socket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fill_nonblocking(sv[0]);
    // Blocking mode is restored so that a plain write to the full socket would hang, which is what
    // the timed calls have to prevent.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) & ~O_NONBLOCK);
    char byte = 'x';
    errno = 0;
    EXPECT_EQ(timed_write(sv[0], &byte, 1, 1, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(write_buf(sv[0], &byte, 1, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    char buf[65536];
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    while (read(sv[1], buf, sizeof(buf)) > 0)
        ;
    // EDOM serves as a marker that these calls have no reason to set: finding it afterwards shows
    // that success left errno untouched.
    errno = EDOM;
    EXPECT_EQ(timed_write(sv[0], &byte, 1, 1, nullptr), 1);
    EXPECT_EQ(write_buf(sv[0], "ab", 2, 1), 2);
    EXPECT_EQ(errno, EDOM);
    // Once the buffer is full again, the attempt is refused and the wait
    // for room follows; no warning about a ready descriptor that was not.
    fill_nonblocking(sv[0]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) & ~O_NONBLOCK);
    pid_t reader = fork();
    if (reader == 0) {
        // The delay lets the parent meet the full buffer first; room then appears after about 0.2
        // seconds, well inside its five-second time-out.
        usleep(200000);
        while (read(sv[1], buf, sizeof(buf)) > 0)
            ;
        _exit(0);
    }
    errno = EDOM;
    EXPECT_EQ(timed_write(sv[0], &byte, 1, 5, nullptr), 1);
    EXPECT_EQ(errno, EDOM);
    // The reader may have exited already, but its process ID stays reserved until waitpid()
    // collects it.
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(timed_io, slow_timed_read_gets_late_data_and_times_out_without_data) {
    pipe_fds p;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The delay makes the read start on an empty pipe, and stays well below its two-second
        // time-out.
        usleep(300 * 1000);
        _exit(write(p.wr, "late", 4) == 4 ? 0 : 1);
    }
    char buf[16];
    EXPECT_EQ(timed_read(p.rd, buf, sizeof(buf), 2, nullptr), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
    waitpid(pid, nullptr, 0);

    errno = 0;
    double start = now_sec();
    // The parent still holds the write end, so the empty pipe is not at end of input and the read
    // has to time out.
    EXPECT_EQ(timed_read(p.rd, buf, sizeof(buf), 1, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GT(now_sec() - start, 0.9);
}

// An empty handler is needed to interrupt poll(): an ignored signal would not do so, and the
// default action of SIGUSR1 would end the process.
void ignore_signal(int) {}

TEST(timed_io, slow_frequent_signals_do_not_postpone_the_time_out) {
    struct sigaction sa = {};
    sa.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &sa, nullptr);

    pipe_fds p;
    pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Interrupt the wait every 50 ms for far longer than its time-out.
        for (int i = 0; i < 200; i++) {
            // 200 rounds of 50 ms make about ten seconds of signals against a one-second time-out.
            // A wait restarted in full by each signal would outlast them all and miss the
            // three-second bound below.
            kill(parent, SIGUSR1);
            usleep(50 * 1000);
        }
        _exit(0);
    }
    errno = 0;
    double start = now_sec();
    EXPECT_EQ(read_wait(p.rd, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(now_sec() - start, 3.0) << "each signal restarted the whole wait";
    // The sender is stopped and collected before the default action returns, as a late SIGUSR1
    // would then end the test process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    signal(SIGUSR1, SIG_DFL);
}

TEST(timed_io, poll_on_a_closed_descriptor_is_fatal) {
    // The fatal error ends its process, so it runs in a child. Descriptor 1000 is expected not to
    // be open there.
    child_result child = run_in_child([] { read_wait(1000, 1); });
    EXPECT_TRUE(child.exited_with(1));
    EXPECT_NE(child.err.find("fatal: poll: Bad file descriptor"), std::string::npos) << child.err;
}

} // namespace
