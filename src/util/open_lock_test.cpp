// open_lock_test.cpp - lock files held by another process.
#include "open_lock.h"
#include "test_support.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The holder is a separate process because a POSIX lock does not conflict with locks of its own
// process. Two pipes order the steps: a byte on ready says that the lock is held, and closing go
// lets the holder exit.
TEST(open_lock, fails_at_once_while_another_process_holds_the_lock) {
    temp_dir dir;
    std::string path = dir.file("master.pid");
    VSTRING *why = vstring_alloc(100);
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        // If the child kept its copy of this write end, the parent's close would not end the input
        // and the poll would run its full five seconds.
        close(go[1]);
        VSTREAM *fp = open_lock(path.c_str(), O_RDWR | O_CREAT, 0644, why);
        if (fp == nullptr)
            _exit(1);
        (void)!write(ready[1], "r", 1);
        struct pollfd pfd = {.fd = go[0], .events = POLLIN, .revents = 0};
        // Hang-up of the pipe ends this wait; the time-out keeps a failed parent from leaving the
        // holder behind.
        poll(&pfd, 1, 5000);
        _exit(0);
    }
    // With this end still open here, a child that exits without writing would leave the read below
    // blocked.
    close(ready[1]);
    close(go[0]);
    char ch;
    ASSERT_EQ(read(ready[0], &ch, 1), 1);

    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(open_lock(path.c_str(), O_RDWR | O_CREAT, 0644, why), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    // Two seconds is less than the holder's five, so an open_lock() that waited for the lock would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(std::string(vstring_str(why)),
              std::string("unable to set exclusive lock: ") + strerror(EAGAIN));

    close(go[1]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The holder is gone, and with it the lock.
    VSTREAM *fp = open_lock(path.c_str(), O_RDWR | O_CREAT, 0644, why);
    ASSERT_NE(fp, nullptr) << vstring_str(why);
    vstream_fclose(fp);
    vstring_free(why);
}

TEST(open_lock, passes_on_the_refusal_of_the_open) {
    temp_dir dir;
    std::string path = dir.file("lock");
    std::string link = dir.file("link");
    write_file(path, "");
    // The second name raises the link count to 2, so safe_open() refuses the file before any lock
    // is tried.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    VSTRING *why = vstring_alloc(100);
    EXPECT_EQ(open_lock(path.c_str(), O_RDWR, 0644, why), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(vstring_str(why), "file has 2 hard links");
    vstring_free(why);
}

} // namespace
