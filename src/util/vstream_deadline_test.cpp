// vstream_deadline_test.cpp - per-call time-outs and the deadline budget.
#include "vstream.h"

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

double budget_sec(const VSTREAM *stream) {
    return static_cast<double>(stream->time_limit.tv_sec) +
           static_cast<double>(stream->time_limit.tv_usec) / 1e6;
}

// A peer that writes one byte after each of the given delays, then waits
// to be killed.
pid_t slow_writer(int fd, std::initializer_list<int> delays_ms) {
    pid_t pid = fork();
    if (pid == 0) {
        for (int ms : delays_ms) {
            usleep(static_cast<useconds_t>(ms) * 1000);
            if (write(fd, "x", 1) != 1)
                _exit(1);
        }
        pause();
        _exit(0);
    }
    return pid;
}

void reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(vstream_deadline, slow_budget_counts_down_over_reads_and_is_restarted) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The third byte comes 1.8 s after the second: in time for a per-call
    // time-out of 3 s, too late for what remains of a 3 s budget.
    pid_t writer = slow_writer(fds[1], {1000, 1000, 1800});
    close(fds[1]);
    VSTREAM *stream = vstream_fdopen(fds[0], O_RDWR);
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(3), CA_VSTREAM_CTL_START_DEADLINE,
                    CA_VSTREAM_CTL_END);

    double start = now_sec();
    EXPECT_EQ(VSTREAM_GETC(stream), 'x');
    EXPECT_EQ(VSTREAM_GETC(stream), 'x');
    EXPECT_GT(budget_sec(stream), 0.3);
    EXPECT_LT(budget_sec(stream), 1.7);
    errno = 0;
    EXPECT_EQ(VSTREAM_GETC(stream), VSTREAM_EOF);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(vstream_ftimeout(stream));
    // The time-out above already tells the budget from per-call limits (the
    // third byte would have arrived); the wall-clock bound only catches a
    // hang, with room for a loaded machine.
    EXPECT_LT(now_sec() - start, 6.0) << "waited far beyond the budget";
    EXPECT_EQ(budget_sec(stream), 0);

    // Once used up, the budget fails the next read at once.
    vstream_clearerr(stream);
    double again = now_sec();
    EXPECT_EQ(VSTREAM_GETC(stream), VSTREAM_EOF);
    EXPECT_TRUE(vstream_ftimeout(stream));
    EXPECT_LT(now_sec() - again, 0.5);

    vstream_clearerr(stream);
    vstream_control(stream, CA_VSTREAM_CTL_START_DEADLINE, CA_VSTREAM_CTL_END);
    EXPECT_EQ(budget_sec(stream), 3);
    vstream_control(stream, CA_VSTREAM_CTL_STOP_DEADLINE, CA_VSTREAM_CTL_END);
    EXPECT_FALSE(stream->buf.flags & VSTREAM_FLAG_DEADLINE);
    vstream_fclose(stream);
    reap(writer);
}

TEST(vstream_deadline, slow_write_to_a_stalled_peer_times_out) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    VSTREAM *stream = vstream_fdopen(fds[0], O_RDWR);
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(1), CA_VSTREAM_CTL_START_DEADLINE,
                    CA_VSTREAM_CTL_END);

    std::string block(1 << 20, 'b');
    double start = now_sec();
    vstream_fwrite(stream, block.data(), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(vstream_fflush(stream), VSTREAM_EOF);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(stream->buf.flags & VBUF_FLAG_WR_TIMEOUT);
    EXPECT_LT(now_sec() - start, 3.0);
    EXPECT_EQ(vstream_fclose(stream), -1);
    close(fds[1]);
}

TEST(vstream_deadline, slow_per_call_timeout_limits_each_read) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pid_t writer = slow_writer(fds[1], {300, 300});
    close(fds[1]);
    VSTREAM *stream = vstream_fdopen(fds[0], O_RDWR);
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(1), CA_VSTREAM_CTL_END);

    // Each byte comes within its own second though the sum is longer.
    EXPECT_EQ(VSTREAM_GETC(stream), 'x');
    EXPECT_EQ(VSTREAM_GETC(stream), 'x');
    EXPECT_EQ(VSTREAM_GETC(stream), VSTREAM_EOF);
    EXPECT_TRUE(vstream_ftimeout(stream));
    EXPECT_FALSE(vstream_feof(stream));
    vstream_fclose(stream);
    reap(writer);
}

} // namespace
