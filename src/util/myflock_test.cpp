// myflock_test.cpp - whole-file locks between processes.
#include "myflock.h"
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that holds a lock on a file until released, or until
// hold_ms have passed.
class lock_holder {
public:
    // A separate process is needed because record locks of one process never conflict with each
    // other. The constructor returns once the child has the lock or has failed to get it.
    lock_holder(const std::string &path, int operation, int hold_ms = 5000) {
        int ready[2];
        if (pipe(ready) < 0 || pipe(go_) < 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its copy of the write end, or it would not notice the parent
            // closing the other one.
            close(go_[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || myflock(fd, MYFLOCK_STYLE_POSIX, operation) < 0)
                _exit(1);
            (void)!write(ready[1], "r", 1);
            // No byte is ever sent: closing the write end in release() is reported as a hangup,
            // which ends the poll() early.
            struct pollfd pfd = {.fd = go_[0], .events = POLLIN, .revents = 0};
            poll(&pfd, 1, hold_ms);
            _exit(0);
        }
        // With this copy closed, a child that exits without the lock gives end of file, so the
        // read() below returns 0 instead of blocking.
        close(ready[1]);
        close(go_[0]);
        char ch;
        locked_ = read(ready[0], &ch, 1) == 1;
        close(ready[0]);
    }

    ~lock_holder() { release(); }

    bool locked() const { return locked_; }

    void release() {
        if (pid_ > 0) {
            close(go_[1]);
            // The kernel drops the lock when the child ends, so waiting here guarantees it is gone
            // on return. Resetting pid_ lets the destructor call release() again without effect.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    bool locked_ = false;
};

// Returns 0 or minus the errno, saved because close() may change it. Closing the descriptor also
// drops every record lock this process has on the file, so a successful probe leaves nothing
// locked, but calling this in a process that holds the lock would lose it.
int lock_status(const std::string &path, int operation) {
    int fd = open(path.c_str(), O_RDWR);
    errno = 0;
    int status = myflock(fd, MYFLOCK_STYLE_POSIX, operation);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return status < 0 ? -errno : 0;
}

TEST(myflock, non_waiting_requests_fail_at_once_with_eagain_when_locked) {
    struct lock_case {
        int held;
        int requested;
        int expected; // 0, or minus the errno
    };

    // Only shared with shared may coexist; the other pairs must be refused.
    constexpr lock_case cases[] = {
        {MYFLOCK_EXCLUSIVE, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT, -EAGAIN},
        {MYFLOCK_EXCLUSIVE, MYFLOCK_SHARED | MYFLOCK_NOWAIT, -EAGAIN},
        {MYFLOCK_SHARED, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT, -EAGAIN},
        {MYFLOCK_SHARED, MYFLOCK_SHARED | MYFLOCK_NOWAIT, 0},
    };
    temp_dir dir;
    std::string path = dir.file("lock");
    write_file(path, "");
    for (const lock_case &c : cases) {
        lock_holder holder(path, c.held);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(lock_status(path, c.requested), c.expected) << c.held << " " << c.requested;
        holder.release();
        EXPECT_EQ(lock_status(path, c.requested), 0) << "after release";
    }
}

TEST(myflock, unlock_lets_another_process_take_the_lock) {
    temp_dir dir;
    std::string path = dir.file("lock");
    write_file(path, "");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE), 0);
    // Has to run in a child, as a request from the lock's owner would succeed. Exit status 1 means
    // the lock was refused; the child does not inherit it through fork().
    auto other_locks = [&] {
        _exit(lock_status(path, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) == 0 ? 0 : 1);
    };
    EXPECT_TRUE(run_in_child(other_locks).exited_with(1));
    ASSERT_EQ(myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_UNLOCK), 0);
    EXPECT_TRUE(run_in_child(other_locks).exited_with(0));
    close(fd);
}

volatile sig_atomic_t alarm_seen;

void note_alarm(int) {
    alarm_seen = 1;
}

TEST(myflock, slow_waiting_request_interrupted_by_a_signal_is_retried) {
    temp_dir dir;
    std::string path = dir.file("lock");
    write_file(path, "");
    // The holder lets go by itself after 1500 ms, so the alarm at 1000 ms falls inside the wait.
    // myflock() then sleeps a second and asks again at about 2000 ms, when the lock is free.
    lock_holder holder(path, MYFLOCK_EXCLUSIVE, 1500);
    ASSERT_TRUE(holder.locked());

    struct sigaction action = {};
    struct sigaction saved;
    action.sa_handler = note_alarm; // no SA_RESTART: the wait is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    alarm_seen = 0;
    alarm(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_status(path, MYFLOCK_EXCLUSIVE), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_TRUE(alarm_seen);
    // Giving up at the signal would return after about 1000 ms. The bound is 100 ms below the hold
    // time because the holder's clock starts before this one.
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
}

TEST(myflock, improper_requests_are_panics) {
    int fd = open("/dev/null", O_RDWR);
    // 8 lies outside the operation bits, while 3 in the next case is made of valid bits that
    // exclude each other.
    EXPECT_DEATH(myflock(fd, MYFLOCK_STYLE_POSIX, 8), "myflock: improper operation type: 0x8");
    EXPECT_DEATH(myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_SHARED | MYFLOCK_EXCLUSIVE),
                 "myflock: improper operation type: 0x3");
    EXPECT_DEATH(myflock(fd, MYFLOCK_STYLE_FLOCK, MYFLOCK_EXCLUSIVE),
                 "myflock: unsupported lock style: 0x1");
    close(fd);
}

} // namespace
