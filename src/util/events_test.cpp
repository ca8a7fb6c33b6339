// events_test.cpp - the event loop on real descriptors and timers.
#include "events.h"
#include "msg_private.h"
#include "test_support.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Which callbacks ran, in order: "name:event".
std::vector<std::string> calls;

// Context for record(). The loop hands back only a pointer, so a recorder must stay alive for as
// long as a timer or descriptor registration names it.
struct recorder {
    const char *name;
};

// The expectations show the event codes: 1 for readable, 2 for writable, 4 for an exception and 8
// for a timer. The context is dereferenced, so tests that register record() with a null context
// must end before it is called.
void record(int event, void *context) {
    calls.push_back(std::string(static_cast<recorder *>(context)->name) + ":" +
                    std::to_string(event));
}

// Owns both ends: tests register fd[0] and poke() writes to fd[1]. A test that closes an end
// itself must store -1 or a new descriptor there, or the destructor closes that number a second
// time.
struct socket_pair {
    int fd[2] = {-1, -1};

    // A copy would close the same numbers again, perhaps after they were given to other
    // descriptors.
    socket_pair(const socket_pair &) = delete;
    socket_pair &operator=(const socket_pair &) = delete;

    socket_pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0)
            abort();
    }

    ~socket_pair() {
        for (int f : fd) {
            if (f >= 0) {
                // Disable comes before close, so that no registration outlives its descriptor and
                // reaches a later test in this process.
                event_disable_readwrite(f);
                close(f);
            }
        }
    }

    // The recording callbacks do not read this byte, so fd[0] stays readable until it is disabled
    // or closed.
    void poke() const {
        if (write(fd[1], "x", 1) != 1)
            abort();
    }
};

// Clears the log before each test. Timers and registrations belong to the process and are not
// reset here, so a test has to use up or remove its own.
class events : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        msg_exit_pause(0);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(events, timers_at_one_second_run_in_latest_request_order) {
    recorder a{"a"}, b{"b"}, c{"c"};

    event_request_timer(record, &a, 0);
    event_request_timer(record, &b, 0);
    event_request_timer(record, &c, 0);
    // Callback and context together identify a timer: this request moves the first one instead of
    // adding a fourth, hence three calls in the order b, c, a.
    event_request_timer(record, &a, 0); // a reset goes behind its peers
    event_loop(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"b:8", "c:8", "a:8"}));

    calls.clear();
    event_loop(0); // one-shot: nothing left
    EXPECT_TRUE(calls.empty());
}

TEST_F(events, timer_requested_by_callback_waits_for_next_pass) {
    // Static, because a member function of a local struct cannot use the automatic variables of
    // the test.
    static recorder later{"later"};

    struct rearm {
        static void first(int, void *) {
            calls.push_back("first");
            event_request_timer(record, &later, 0);
        }
    };

    event_request_timer(rearm::first, nullptr, 0);
    // The new timer has no delay and is due at once, yet it must wait. Otherwise a callback that
    // keeps requesting itself with delay 0 would never let the pass end.
    event_loop(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    event_loop(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "later:8"}));
}

TEST_F(events, timer_callback_may_cancel_and_reset_other_due_timers) {
    static recorder b{"b"}, c{"c"};

    struct meddle {
        static void a(int, void *) {
            calls.push_back("a");
            event_cancel_timer(record, &b);     // due in this pass: never runs
            event_request_timer(record, &c, 0); // due too: moved to the next pass
        }
    };

    // The meddling timer is requested first, so it runs while the other two are still queued.
    event_request_timer(meddle::a, nullptr, 0);
    event_request_timer(record, &b, 0);
    event_request_timer(record, &c, 0);
    event_loop(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    event_loop(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "c:8"}));
}

TEST_F(events, due_timer_cuts_the_wait_and_cancel_reports_time_left) {
    recorder due{"due"}, pending{"pending"};

    EXPECT_EQ(event_cancel_timer(record, &due), -1);

    event_request_timer(record, &pending, 100);
    // Time is counted in whole seconds, so a second may tick over between request and cancel: 99
    // is as good as 100. With no such timer the result is -1, which keeps it apart from the 0 of
    // an overdue one.
    EXPECT_GE(event_cancel_timer(record, &pending), 99);
    EXPECT_EQ(event_cancel_timer(record, &pending), -1);

    event_request_timer(record, &due, 0);
    auto start = std::chrono::steady_clock::now();
    event_loop(30); // the timer is due: no waiting
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(calls, (std::vector<std::string>{"due:8"}));

    // An overdue timer reports 0 left, not a negative count.
    event_request_timer(record, &pending, 0);
    sleep(1);
    event_request_timer(record, &due, 0); // refreshes the cached time
    EXPECT_EQ(event_cancel_timer(record, &pending), 0);
    event_loop(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"due:8", "due:8"}));
}

TEST_F(events, readiness_reaches_the_latest_callback_and_context) {
    socket_pair sp;
    recorder first{"first"}, second{"second"};

    // Enabling the same direction again replaces callback and context; it does not add a second
    // listener, so one byte gives one call.
    event_enable_read(sp.fd[0], record, &first);
    event_enable_read(sp.fd[0], record, &second);
    sp.poke();
    event_loop(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"second:1"}));

    // Changing direction requires a disable first.
    event_disable_readwrite(sp.fd[0]);
    event_enable_write(sp.fd[0], record, &first);
    calls.clear();
    // An empty send buffer makes the socket writable at once. The byte from poke() is still
    // unread, but only the write direction is registered, so no read event appears.
    event_loop(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:2"}));

    // Disabled: data waiting, but no callback.
    event_disable_readwrite(sp.fd[0]);
    event_disable_readwrite(sp.fd[0]); // harmless twice
    calls.clear();
    event_loop(0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(events, callback_that_disables_a_reported_descriptor_suppresses_it) {
    static socket_pair *pairs[2];
    socket_pair one, two;
    pairs[0] = &one;
    pairs[1] = &two;

    struct both {
        static void disable_other(int, void *context) {
            // The context carries an index, not an address: 0 or 1, so 1 - self is the other pair.
            // Index 0 arrives as a null pointer.
            long self = reinterpret_cast<long>(context);
            calls.push_back("ran");
            event_disable_readwrite(pairs[1 - self]->fd[0]);
            event_disable_readwrite(pairs[self]->fd[0]);
        }
    };

    event_enable_read(one.fd[0], both::disable_other, reinterpret_cast<void *>(0L));
    event_enable_read(two.fd[0], both::disable_other, reinterpret_cast<void *>(1L));
    one.poke();
    two.poke();
    event_loop(1);
    // Both descriptors are ready in the same pass and either may come first, so only the count is
    // checked. The first callback disables both, and the report for the other must then be
    // dropped.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(events, hang_up_without_data_is_an_exception) {
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    recorder rd{"rd"};

    event_enable_read(fd[0], record, &rd);
    // With the last writer gone and the pipe empty, there is a hang-up but nothing to read.
    close(fd[1]);
    event_loop(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"rd:4"}));
    event_disable_readwrite(fd[0]);
    close(fd[0]);
}

TEST_F(events, at_most_a_hundred_reports_per_pass_across_a_grown_table) {
    // More than one pass can report: 100 in the first, the remaining 50 in the second. The pairs
    // need 300 descriptors, so the open-file limit must be higher than that.
    constexpr int npairs = 150;
    // Sized once and never grown, since the addresses of its elements serve as callback contexts.
    std::vector<socket_pair> pairs(npairs);
    static int count;

    struct counter {
        static void hit(int, void *context) {
            count++;
            // The byte is never read, so a descriptor left enabled could be counted again in the
            // second pass.
            event_disable_readwrite(*static_cast<int *>(context));
        }
    };

    count = 0;
    for (auto &sp : pairs) {
        event_enable_read(sp.fd[0], counter::hit, &sp.fd[0]);
        sp.poke();
    }
    event_loop(1);
    EXPECT_EQ(count, 100);
    event_loop(1);
    EXPECT_EQ(count, npairs);
}

TEST_F(events, drain_runs_until_work_is_gone_or_the_limit_passes) {
    recorder tick{"tick"};

    auto start = std::chrono::steady_clock::now();
    event_request_timer(record, &tick, 30);
    event_drain(0); // returns at once
    EXPECT_LT(seconds_since(start), 1.0);
    event_cancel_timer(record, &tick);

    event_request_timer(record, &tick, 1);
    // The timer runs after about a second and leaves no work, so the drain ends long before its
    // limit of 10. The bound of 5 seconds below covers both halves of the test.
    event_drain(10);
    EXPECT_EQ(calls, (std::vector<std::string>{"tick:8"}));
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(events, child_after_event_fork_has_its_own_registrations) {
    socket_pair sp;
    recorder parent{"parent"};

    event_enable_read(sp.fd[0], record, &parent);
    sp.poke();
    child_result child = run_in_child([&] {
        // An epoll instance inherited through fork() is shared with the parent. The child needs
        // its own before it changes anything, or its disable would also remove the parent's
        // registration.
        event_fork();
        calls.clear();
        event_loop(1);
        // The child sees the parent's registration, then drops it from its
        // own set only.
        event_disable_readwrite(sp.fd[0]);
        _exit(calls == std::vector<std::string>{"parent:1"} ? 0 : 2);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.err;
    // The child did not read the byte, so the parent's descriptor is still ready and must still be
    // reported.
    event_loop(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"parent:1"}));
}

TEST_F(events, descriptor_closed_before_disable_neither_fails_nor_spins) {
    socket_pair sp;
    recorder rd{"rd"}, tick{"tick"};

    // A copy keeps the socket open, so the kernel keeps the registration
    // of the closed descriptor number.
    int copy = dup(sp.fd[0]);
    event_enable_read(sp.fd[0], record, &rd);
    close(sp.fd[0]);
    event_disable_readwrite(sp.fd[0]);
    sp.fd[0] = -1;
    sp.poke();

    event_request_timer(record, &tick, 1);
    int passes = 0;
    // A wait of -1 lasts until something happens. If the stale report kept coming back, each pass
    // would return at once and the count would run to 100; the cap only keeps such a failure
    // finite.
    while (calls.empty() && passes < 100) {
        event_loop(-1);
        passes++;
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"tick:8"}));
    EXPECT_LE(passes, 3);
    close(copy);
}

TEST_F(events, stale_registration_under_a_reused_number_reaches_nobody) {
    socket_pair old, fresh;
    recorder gone{"gone"}, now{"now"};

    // The copy keeps the old socket open, so the kernel keeps reporting
    // it under its number after that number names another socket.
    int copy = dup(old.fd[0]);
    int num = old.fd[0];
    event_enable_read(num, record, &gone);
    close(num);
    event_disable_readwrite(num);
    old.fd[0] = -1;
    // Now the old number names the fresh socket, while the kernel still holds the old socket
    // registered under that same number.
    ASSERT_EQ(dup2(fresh.fd[0], num), num);
    close(fresh.fd[0]);
    fresh.fd[0] = num;
    event_enable_read(num, record, &now);

    old.poke();
    for (int pass = 0; pass < 3; pass++)
        event_loop(0);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(calls.empty()) << calls.front();
    fresh.poke();
    event_loop(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"now:1"}));
    close(copy);
}

TEST_F(events, rebuilt_polling_set_tolerates_a_descriptor_closed_before_disable) {
    // Runs in a child, so that a fatal error in a rebuild shows as an exit status instead of
    // ending the test program.
    child_result child = run_in_child([] {
        socket_pair stale, closed;
        recorder rd{"rd"};
        int copy = dup(stale.fd[0]);
        event_enable_read(stale.fd[0], record, &rd);
        close(stale.fd[0]);
        event_disable_readwrite(stale.fd[0]);
        stale.fd[0] = -1;
        // Still registered, but closed: the rebuilds below cannot add it.
        event_enable_read(closed.fd[0], record, &rd);
        close(closed.fd[0]);
        stale.poke(); // a stale report makes the loop rebuild its set
        event_loop(0);
        event_fork();
        event_disable_readwrite(closed.fd[0]);
        closed.fd[0] = -1;
        close(copy);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.err;
}

// epoll refuses regular files and /dev/null; they are always ready, as
// poll() has them, in the direction they wait for.
TEST_F(events, descriptors_epoll_refuses_are_always_ready) {
    temp_dir dir;
    write_file(dir.file("input"), "mail\n");
    int file_fd = open(dir.file("input").c_str(), O_RDONLY);
    int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(file_fd, 0);
    ASSERT_GE(null_fd, 0);
    recorder file{"file"}, null{"null"};

    event_enable_read(file_fd, record, &file);
    event_enable_write(null_fd, record, &null);
    // Returning at all is part of the check: with nothing ready, -1 would wait for ever. After
    // both are disabled, the last pass has to use 0 for that reason.
    event_loop(-1); // does not wait
    EXPECT_EQ(calls, (std::vector<std::string>{"file:1", "null:2"}));

    calls.clear();
    event_disable_readwrite(file_fd);
    event_loop(-1);
    EXPECT_EQ(calls, (std::vector<std::string>{"null:2"}));

    calls.clear();
    event_disable_readwrite(null_fd);
    event_loop(0);
    EXPECT_TRUE(calls.empty());
    close(file_fd);
    close(null_fd);
}

TEST_F(events, contract_violations_are_panics) {
    // Each statement runs in a child process, which calls event_fork() first to get a polling set
    // apart from the parent's.
    EXPECT_DEATH(
        {
            event_fork();
            socket_pair sp;
            event_enable_read(sp.fd[0], record, nullptr);
            event_enable_write(sp.fd[0], record, nullptr);
        },
        "event_enable_write: fd [0-9]+: read/write I/O request");
    EXPECT_DEATH(
        {
            event_fork();
            // The inner call would wait for ever: nothing is registered.
            alarm(10);
            struct inner {
                static void reenter(int, void *) { event_loop(-1); }
            };
            event_request_timer(inner::reenter, nullptr, 0);
            event_loop(0);
        },
        "event_loop: recursive call");
    EXPECT_DEATH(
        {
            event_fork();
            event_request_timer(record, nullptr, -1);
        },
        "event_request_timer: invalid delay: -1");
    EXPECT_DEATH(
        {
            event_fork();
            event_enable_read(-1, record, nullptr);
        },
        "event_enable_read: bad file descriptor: -1");
}

} // namespace

// A protocol error thrown from a callback is caught by the caller of the
// loop; the loop must then run again instead of calling itself recursive.
TEST_F(events, loop_runs_again_after_a_callback_throws) {
    struct thrower {
        static void fire(int, void *) { throw std::runtime_error("protocol error"); }
    };

    event_request_timer(thrower::fire, nullptr, 0);
    // The timer that threw must be gone from the queue as well, or the second event_loop() would
    // throw again.
    EXPECT_THROW(event_loop(-1), std::runtime_error);

    recorder after{"after"};
    event_request_timer(record, &after, 0);
    event_loop(-1);
    EXPECT_EQ(calls, std::vector<std::string>{"after:8"});
}
