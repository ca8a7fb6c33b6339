// stream_fd_test.cpp - descriptors passed between processes.
#include "connect.h"
#include "listen.h"
#include "sane_socketpair.h"
#include "stream_fd.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Makes a single read of at most 64 bytes. End of file and an error both give an empty string.
std::string read_some(int fd) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(stream_fd, passed_descriptor_is_the_senders_open_file) {
    int conn[2];
    ASSERT_EQ(duplex_pipe(conn), 0);
    int data[2];
    ASSERT_EQ(pipe(data), 0);

    pid_t pid = fork();
    if (pid == 0) {
        // The child hands over the write end and drops its own copy.
        close(conn[0]);
        close(data[0]);
        int status = stream_send_fd(conn[1], data[1]);
        close(data[1]);
        _exit(status == 0 ? 0 : 2);
    }
    // The parent has to drop its copies of the child's ends. Otherwise the pipe would still have a
    // writer and the socket a live peer, and the reads that expect an end below would block.
    close(conn[1]);
    close(data[1]);
    int got = stream_recv_fd(conn[0]);
    ASSERT_GE(got, 0) << strerror(errno);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(write(got, "hello", 5), 5);
    close(got);
    EXPECT_EQ(read_some(data[0]), "hello");
    // A pipe reports end of file only once every write end is closed, so this also shows that no
    // stray copy is left.
    EXPECT_EQ(read_some(data[0]), "") << "no other writer left";

    EXPECT_EQ(stream_recv_fd(conn[0]), -1) << "peer closed without sending";
    close(conn[0]);
    close(data[0]);
}

TEST(stream_fd, connection_handed_over_through_a_passing_endpoint) {
    temp_dir dir;
    std::string path = dir.endpoint("private/ingressd");
    int lfd = stream_listen(path.c_str(), 5, BLOCKING);
    int client[2];
    ASSERT_EQ(duplex_pipe(client), 0);

    // The sender has connected, sent and exited before the parent accepts. The connection waits in
    // the backlog, and the descriptor in transit stays valid although its sender is gone.
    child_result sender = run_in_child([&] {
        int fd = stream_pass_connect(path.c_str(), NON_BLOCKING, 0);
        _exit(fd >= 0 && stream_send_fd(fd, client[1]) == 0 ? 0 : 2);
    });
    EXPECT_TRUE(sender.exited_with(0)) << sender.err;
    int conn = stream_accept(lfd);
    ASSERT_GE(conn, 0);
    int handed = stream_recv_fd(conn);
    ASSERT_GE(handed, 0);
    close(conn);
    // Leaves the received descriptor as the only one for this end, so the exchange below depends
    // on it.
    close(client[1]);
    ASSERT_EQ(write(client[0], "EHLO", 4), 4);
    EXPECT_EQ(read_some(handed), "EHLO");
    close(handed);
    close(client[0]);
    close(lfd);
}

// The count includes the descriptor that the iterator itself opens. It is there on every call, so
// only differences between counts mean something.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

// Sends one byte with all of fds in one control message, as a careless or
// hostile peer might.
void send_fds(int conn, const std::vector<int> &fds) {
    char byte = 0;
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};
    // CMSG_SPACE() includes the header and trailing padding, while CMSG_LEN() below leaves the
    // padding out. Three descriptors on 64-bit Linux take 32 and 28 bytes.
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
    ASSERT_EQ(sendmsg(conn, &msg, 0), 1) << strerror(errno);
}

TEST(stream_fd, message_with_several_descriptors_is_refused_without_leaking_them) {
    int conn[2];
    ASSERT_EQ(duplex_pipe(conn), 0);
    int data[2];
    ASSERT_EQ(pipe(data), 0);

    // The sizes reach different checks. On 64-bit Linux the receiver's buffer for one descriptor
    // has padding that holds a second, so two arrive complete and are refused by their count. With
    // three or eight the control data is cut short.
    for (size_t nfds : {2u, 3u, 8u}) {
        std::vector<int> fds(nfds, data[1]);
        // send_fds() leaves the sender's descriptors open, so any growth after this point comes
        // from received copies.
        int before = open_descriptors();
        send_fds(conn[1], fds);
        errno = 0;
        EXPECT_EQ(stream_recv_fd(conn[0]), -1) << nfds;
        EXPECT_EQ(errno, EBADMSG) << nfds;
        EXPECT_EQ(open_descriptors(), before) << nfds << " descriptors sent";
    }
    send_fds(conn[1], {data[1]});
    int got = stream_recv_fd(conn[0]);
    EXPECT_GE(got, 0) << "one descriptor still passes after refusals";
    close(got);
    for (int fd : {conn[0], conn[1], data[0], data[1]})
        close(fd);
}

TEST(stream_fd, send_to_a_vanished_peer_fails_without_ending_the_sender) {
    child_result child = run_in_child([] {
        // Restores the default action, which ends the process, in case SIGPIPE was inherited as
        // ignored. A normal exit then proves that the send raised no signal.
        signal(SIGPIPE, SIG_DFL);
        int conn[2];
        if (duplex_pipe(conn) < 0)
            _exit(3);
        close(conn[1]);
        // Descriptor 1 is merely one that is open and can be passed.
        _exit(stream_send_fd(conn[0], 1) == -1 ? 0 : 2);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status;
    EXPECT_NE(child.err.find("warning: stream_send_fd: send file descriptor 1: "),
              std::string::npos)
        << child.err;
}

} // namespace
