// write_buf_test.cpp - writing whole blocks within one time budget.
#include "iostuff.h"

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

// A peer that reads chunk bytes every pause_ms, up to total bytes, and
// reports the byte count it got as its exit status (in KiB).
pid_t slow_reader(int fd, size_t chunk, int pause_ms, size_t total) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string buf(chunk, 0);
        size_t got = 0;
        while (got < total) {
            ssize_t n = read(fd, buf.data(), chunk);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
            if (pause_ms)
                usleep(static_cast<useconds_t>(pause_ms) * 1000);
        }
        _exit(static_cast<int>(got / 1024 % 256));
    }
    return pid;
}

int make_small_socketpair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        return -1;
    int size = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return 0;
}

TEST(write_buf, writes_everything_to_a_slow_reader) {
    int fds[2];
    ASSERT_EQ(make_small_socketpair(fds), 0);
    std::string block(200 * 1024, 'w');
    pid_t reader = slow_reader(fds[1], 8192, 0, block.size());
    close(fds[1]);
    EXPECT_EQ(write_buf(fds[0], block.data(), static_cast<ssize_t>(block.size()), 5),
              static_cast<ssize_t>(block.size()));
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 200) << status;
    close(fds[0]);
}

TEST(write_buf, slow_budget_covers_the_whole_block_not_each_partial_write) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(make_small_socketpair(fds), 0);
    // The peer keeps taking a little every 100 ms, far too slowly. The
    // writer does not block inside write(), so each wait is bounded.
    std::string block(4 << 20, 'w');
    pid_t reader = slow_reader(fds[1], 1024, 100, block.size());
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    errno = 0;
    double start = now_sec();
    EXPECT_EQ(write_buf(fds[0], block.data(), static_cast<ssize_t>(block.size()), 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    double elapsed = now_sec() - start;
    EXPECT_GT(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.5);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    close(fds[0]);
}

TEST(write_buf, empty_block_does_not_touch_the_descriptor) {
    EXPECT_EQ(write_buf(-1, "x", 0, 1), 0);
    EXPECT_EQ(write_buf(-1, "x", -3, 0), 0);
}

} // namespace
