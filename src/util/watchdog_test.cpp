// watchdog_test.cpp - watchdog trips, idle loops survive, alarms restored,
// and the kill timer.
#include "events.h"
#include "killme_after.h"
#include "test_support.h"
#include "watchdog.h"

#include <chrono>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Runs watchdog and kill-timer scenarios in child processes, since a trip ends the process and
// alarms belong to the whole process, and judges them by exit status, signal and error text. A
// timeout of 3 gives an alarm period of 3 / 3 = 1 second, so the third alarm without a start or
// pat trips. Misuse is checked with death tests instead. Within a child, create comes before
// start, and nested instances are destroyed innermost first.
TEST(watchdog, slow_trips_after_a_timeout_without_pat_but_not_in_an_idle_loop) {
    // The children run at once: each needs a whole timeout.
    auto unpatted = std::async(std::launch::async, [] {
        return run_in_child([] {
            event_fork();
            watchdog_start(watchdog_create(3, nullptr, nullptr));
            for (;;)
                pause();
        });
    });
    auto idle = std::async(std::launch::async, [] {
        return run_in_child([] {
            event_fork();
            WATCHDOG *wp = watchdog_create(3, nullptr, nullptr);
            time_t end = time(nullptr) + 4;
            while (time(nullptr) < end) {
                // Each start resets the alarm count, so the count reaches 1 at most before the
                // next pass, although the loop outlasts the 3 second timeout.
                watchdog_start(wp);
                event_loop(-1); // only the watchdog's own wake-ups arrive
            }
            watchdog_destroy(wp);
        });
    });
    auto with_action = std::async(std::launch::async, [] {
        return run_in_child([] {
            struct trip {
                static void action(WATCHDOG *, void *context) {
                    *static_cast<volatile sig_atomic_t *>(context) = 1;
                }
            };
            static volatile sig_atomic_t tripped;
            event_fork();
            // The cast drops volatile only to fit the void pointer; the action puts it back before
            // writing.
            WATCHDOG *wp = watchdog_create(3, trip::action, const_cast<sig_atomic_t *>(&tripped));
            watchdog_start(wp);
            time_t end = time(nullptr) + 6;
            while (!tripped && time(nullptr) < end)
                pause();
            // The action returns, unlike the default trip, so the child lives on to destroy the
            // watchdog and report through its exit status.
            watchdog_destroy(wp);
            _exit(tripped ? 0 : 2);
        });
    });

    child_result ended = unpatted.get();
    EXPECT_TRUE(ended.exited_with(1)) << ended.status;
    EXPECT_NE(ended.err.find("watchdog timeout"), std::string::npos) << ended.err;
    child_result survived = idle.get();
    EXPECT_TRUE(survived.exited_with(0)) << survived.status << survived.err;
    child_result acted = with_action.get();
    EXPECT_TRUE(acted.exited_with(0)) << acted.status << acted.err;
}

TEST(watchdog, slow_a_stopped_watchdog_never_trips_and_a_start_gives_the_whole_timeout) {
    auto began = std::chrono::steady_clock::now();
    child_result child = run_in_child([] {
        event_fork();
        WATCHDOG *wp = watchdog_create(3, nullptr, nullptr);
        // Passes in quick succession, then a long stop: the alarms that
        // arrive while stopped are not counted.
        for (int pass = 0; pass < 1000; pass++) {
            watchdog_stop(wp);
            watchdog_start(wp);
        }
        watchdog_stop(wp);
        time_t end = time(nullptr) + 4;
        while (time(nullptr) < end)
            (void)sleep(1);
        // The alarm that arrived during the stop cleared the pending mark and was not rearmed, so
        // this start arms a new one and counts from zero.
        watchdog_start(wp);
        for (;;)
            pause();
    });
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(child.exited_with(1)) << child.status << child.err;
    EXPECT_NE(child.err.find("watchdog timeout"), std::string::npos) << child.err;
    // Four seconds stopped, then three periods of one second.
    EXPECT_GE(seconds, 3.0 + 2.9) << seconds;
}

TEST(watchdog, destroy_restores_the_alarm_pending_before) {
    child_result child = run_in_child([] {
        alarm(100);
        WATCHDOG *outer = watchdog_create(30, nullptr, nullptr);
        // The outer create already took the 100 second alarm and saved it, so the inner one finds
        // none pending and saves 0.
        WATCHDOG *inner = watchdog_create(60, nullptr, nullptr);
        watchdog_start(inner);
        watchdog_destroy(inner);
        watchdog_start(outer);
        watchdog_pat();
        // Only this destroy puts the 100 seconds back; the inner one had none to restore.
        watchdog_destroy(outer);
        unsigned left = alarm(0);
        _exit(left >= 99 && left <= 100 ? 0 : 2);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status << child.err;
}

TEST(watchdog, misuse_is_a_panic) {
    // 2 / 3 is 0 in whole seconds, which would leave no alarm period.
    EXPECT_DEATH(watchdog_create(2, nullptr, nullptr), "watchdog_create: timeout 2 is too small");
    EXPECT_DEATH(
        {
            event_fork();
            WATCHDOG *below = watchdog_create(3, nullptr, nullptr);
            watchdog_create(3, nullptr, nullptr);
            watchdog_start(below);
        },
        "watchdog_start: wrong watchdog instance");
}

TEST(killme_after, slow_kills_by_the_alarm_signal) {
    child_result child = run_in_child([] {
        // An ignored alarm signal must not save the process, so the kill timer has to override
        // this setting.
        signal(SIGALRM, SIG_IGN);
        killme_after(1);
        sleep(5);
    });
    EXPECT_TRUE(child.killed_by(SIGALRM)) << child.status;
}

} // namespace
