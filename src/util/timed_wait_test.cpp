// timed_wait_test.cpp - waiting for children within a time limit.
#include "timed_wait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child leaves through _exit(), so it runs no exit handlers and does not flush stdio buffers
// copied from the test process. A failed fork() returns -1 to the caller.
pid_t child_sleeping_ms(int ms, int code) {
    pid_t pid = fork();
    if (pid == 0) {
        usleep((useconds_t)ms * 1000);
        _exit(code);
    }
    return pid;
}

TEST(timed_waitpid, slow_returns_the_status_or_times_out) {
    int status = 0;
    pid_t pid = child_sleeping_ms(0, 7);
    ASSERT_EQ(timed_waitpid(pid, &status, 0, 5), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);

    // The child outlives the limit by far, so a return within 3 seconds shows that the 1-second
    // limit ended the wait.
    pid = child_sleeping_ms(10000, 0);
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(timed_waitpid(pid, &status, 0, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // A timeout leaves the child running and unreaped, so the test has to kill and collect it.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Does nothing, but its address identifies the caller's handler below.
void caller_alarm(int) {}

TEST(timed_waitpid, slow_gives_back_the_alarm_it_borrowed_less_the_time_it_waited) {
    struct sigaction mine = {};
    struct sigaction saved;
    mine.sa_handler = caller_alarm;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &mine, &saved), 0);

    // About 1.2 seconds of waiting rounds to 1, so roughly 29 of the 30 seconds should remain.
    alarm(30);
    int status;
    pid_t pid = child_sleeping_ms(1200, 0);
    ASSERT_EQ(timed_waitpid(pid, &status, 0, 10), pid);
    unsigned left = alarm(0);
    EXPECT_GE(left, 28u);
    EXPECT_LE(left, 29u) << "the wait postponed the caller's alarm";

    struct sigaction after;
    // One call puts the original handler back and reports which one timed_waitpid() had left in
    // place.
    sigaction(SIGALRM, &saved, &after);
    EXPECT_EQ(after.sa_handler, caller_alarm) << "the caller's handler was not restored";
}

TEST(timed_waitpid, time_limit_below_one_is_a_panic) {
    int status;
    EXPECT_DEATH(timed_waitpid(getpid(), &status, 0, 0), "timed_waitpid: bad time limit: 0");
}

} // namespace
