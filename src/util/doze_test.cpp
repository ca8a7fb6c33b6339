// doze_test.cpp - pauses that signals do not shorten, and random pauses.
#include "doze.h"

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

namespace {

// The steady clock is not moved by changes to the system time.
double seconds_for(void (*body)()) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A handler is needed: an ignored signal would not interrupt select(), and the default action
// would end the process.
void ignore_signal(int) {}

TEST(doze, signals_do_not_shorten_the_pause) {
    struct sigaction sa = {};
    sa.sa_handler = ignore_signal;
    sigaction(SIGALRM, &sa, nullptr);
    // An interval timer interrupts the pause every 50 ms.
    struct itimerval every = {.it_interval = {0, 50000}, .it_value = {0, 50000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    double slept = seconds_for([] { doze(300000); });
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    // Stopping at the first signal would give about 0.05 seconds, and restarting with the full
    // time would never finish.
    EXPECT_GE(slept, 0.29);
}

TEST(rand_sleep, stays_within_the_window) {
    double exact = seconds_for([] { rand_sleep(200000, 0); });
    EXPECT_GE(exact, 0.195);
    for (int i = 0; i < 3; i++) {
        double spread = seconds_for([] { rand_sleep(100000, 100000); });
        // The shortest pause is 100000 - 100000 / 2 = 50000 microseconds, and the limit leaves a
        // little room below it.
        EXPECT_GE(spread, 0.045);
    }
}

TEST(rand_sleep, bad_arguments_are_panics) {
    EXPECT_DEATH(rand_sleep(0, 0), "rand_sleep: bad delay 0");
    EXPECT_DEATH(rand_sleep(10, 11), "rand_sleep: bad variation 11");
}

} // namespace
