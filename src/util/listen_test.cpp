// listen_test.cpp - FIFO endpoints and triggers through FIFOs and local
// stream endpoints.
#include "events.h"
#include "fifo_listen_private.h"
#include "listen.h"
#include "test_support.h"
#include "trigger.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns an empty string for end of input, an empty non-blocking descriptor and a read error
// alike. A test that must tell these apart calls read() itself.
std::string read_some(int fd) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The count includes the descriptor that the directory scan itself holds open, so only the
// difference between two calls is meaningful.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

TEST(fifo_listen, replaces_a_file_and_never_sees_end_of_input) {
    temp_dir dir;
    std::string path = dir.endpoint("public/pickup");
    write_file(path, "not a fifo");
    int fd = fifo_listen(path.c_str(), 0622, NON_BLOCKING);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0622u);

    // A non-blocking open for writing fails when a FIFO has no reader, so success here shows that
    // fd is really listening.
    int wfd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(wfd, 0);
    ASSERT_EQ(write(wfd, "W", 1), 1);
    close(wfd);
    EXPECT_EQ(read_some(fd), "W");
    errno = 0;
    char ch;
    EXPECT_EQ(read(fd, &ch, 1), -1) << "a closed writer is not end of input";
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
}

TEST(fifo_listen, drain_discards_stale_data) {
    temp_dir dir;
    std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening for both reading and writing lets one process fill and empty the FIFO; a
    // non-blocking open for writing alone would fail without a reader.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    std::string stale(250, 's'); // more than one 100-byte read
    ASSERT_EQ(write(fd, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    fifo_listen_drain(fd);
    EXPECT_EQ(peekfd(fd), 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    EXPECT_EQ(read_some(fd), "new");
    close(fd);
}

TEST(fifo_trigger, needs_a_reader_and_refuses_symbolic_links) {
    temp_dir dir;
    std::string orphan = dir.file("orphan");
    ASSERT_EQ(mkfifo(orphan.c_str(), 0622), 0);
    std::string live = dir.file("live");
    int fd = fifo_listen(live.c_str(), 0622, NON_BLOCKING);
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(live.c_str(), link.c_str()), 0);
    // safe_open() trusts links that the super-user owns in a safe
    // directory; this one must belong to someone else.
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    }

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fifo_trigger(orphan.c_str(), "W", 1, 10), -1);
    EXPECT_EQ(fifo_trigger(dir.file("absent").c_str(), "W", 1, 10), -1);
    EXPECT_EQ(fifo_trigger(link.c_str(), "W", 1, 10), -1);
    // Each refused trigger has a time limit of 10 seconds, so finishing all three within one
    // second shows that they fail at once instead of waiting.
    EXPECT_LT(seconds_since(start), 1.0);
    // The link points to the live FIFO; an empty read proves that nothing was written through it.
    EXPECT_EQ(read_some(fd), "");

    EXPECT_EQ(fifo_trigger(live.c_str(), "WA", 2, 10), 0);
    EXPECT_EQ(read_some(fd), "WA");
    close(fd);
}

TEST(fifo_trigger, slow_failed_write_still_counts_as_triggered) {
    temp_dir dir;
    std::string path = dir.file("full");
    int fd = fifo_listen(path.c_str(), 0622, NON_BLOCKING);
    int wfd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    std::string block(4096, 'x');
    // Ends when the FIFO is full and the non-blocking write is refused. Nothing reads from fd
    // afterwards, so the trigger below cannot deliver its byte within its one-second limit, yet
    // must return 0.
    while (write(wfd, block.data(), block.size()) > 0)
        ;
    EXPECT_EQ(fifo_trigger(path.c_str(), "W", 1, 1), 0);
    close(wfd);
    close(fd);
}

TEST(stream_trigger, writes_request_and_closes_after_the_server_does) {
    temp_dir dir;
    std::string path = dir.endpoint("public/schedd");
    int lfd = stream_listen(path.c_str(), 5, BLOCKING);
    EXPECT_EQ(stream_trigger(dir.file("absent").c_str(), "W", 1, 5), -1);
    event_time(); // the loop's own descriptor exists before counting

    for (int timeout : {0, 5}) {
        int before = open_descriptors();
        // The connection waits in the listen queue, so the trigger can succeed before this same
        // thread accepts it.
        ASSERT_EQ(stream_trigger(path.c_str(), "WF", 2, timeout), 0);
        int sfd = stream_accept(lfd);
        ASSERT_GE(sfd, 0);
        // The server receives the two request bytes plus a terminating null. The explicit length
        // keeps that null in the expected string.
        EXPECT_EQ(read_some(sfd), std::string("WF\0", 3));
        // The two extra descriptors are the client's end and the accepted sfd.
        EXPECT_EQ(open_descriptors(), before + 2) << "client stays open until the server closes";
        close(sfd);
        // Closing sfd only signals the client. Its descriptor is released when the event loop runs
        // and handles that, which brings the count back to its starting value.
        event_loop(1);
        EXPECT_EQ(open_descriptors(), before) << "timeout " << timeout;
    }
    close(lfd);
}

} // namespace
