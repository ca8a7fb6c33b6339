// connect_test.cpp - local stream endpoints, UNIX-domain and timed connects,
// descriptor modes, on real sockets.
#include "connect.h"
#include "doze.h"
#include "events.h"
#include "inet_proto.h"
#include "iostuff.h"
#include "listen.h"
#include "test_support.h"
#include "trigger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The steady clock does not jump when the system time is set, so the bounds tested with it hold.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A TCP listener on a free loopback port, with the given backlog.
struct tcp_listener {
    int fd = -1;
    struct sockaddr_in addr = {};

    // The port in addr is still 0 at bind(), which makes the kernel choose a free one;
    // getsockname() then stores the real port in addr for clients to use. A failed setup aborts,
    // because a constructor cannot return an error.
    explicit tcp_listener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0 ||
            listen(fd, backlog) < 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
            abort();
    }

    ~tcp_listener() { close(fd); }

    sockaddr *sa() { return reinterpret_cast<sockaddr *>(&addr); }
};

// Non-blocking, so that connect() returns at once and the time limit is left to timed_connect().
// The caller closes the socket.
int nonblocking_tcp_socket() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    non_blocking(sock, NON_BLOCKING);
    return sock;
}

// Takes the vector by reference and empties it, so a second call cannot close descriptor numbers
// that are in use again.
void close_all(std::vector<int> &fds) {
    for (int fd : fds)
        close(fd);
    fds.clear();
}

TEST(stream_connect, reaches_a_listener_whose_endpoint_is_mode_0622) {
    temp_dir dir;
    std::string path = dir.file("private-svc");
    write_file(path, "an earlier file"); // replaced
    int lfd = stream_listen(path.c_str(), 5, NON_BLOCKING);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0622u);

    for (int mode : {BLOCKING, NON_BLOCKING}) {
        int cfd = stream_connect(path.c_str(), mode, 0);
        ASSERT_GE(cfd, 0) << strerror(errno);
        // non_blocking() returns the previous setting, so setting the expected mode again also
        // reads it.
        EXPECT_EQ(non_blocking(cfd, mode), mode);
        // The listener is non-blocking, but a local connection is queued by the time connect
        // succeeds, so there is one to accept.
        int sfd = stream_accept(lfd);
        ASSERT_GE(sfd, 0);
        ASSERT_EQ(write(cfd, "ping", 4), 4);
        char buf[8] = {};
        ASSERT_EQ(read(sfd, buf, sizeof(buf)), 4);
        EXPECT_STREQ(buf, "ping");
        close(sfd);
        close(cfd);
    }
    errno = 0;
    EXPECT_EQ(stream_accept(lfd), -1); // nothing waiting
    EXPECT_EQ(errno, EAGAIN);
    close(lfd);
}

TEST(stream_connect, fails_at_once_without_a_server) {
    temp_dir dir;
    std::string absent = dir.file("absent");
    std::string orphan = dir.file("orphan"); // endpoint left by a dead server
    // Closing the listener leaves the socket file behind: the path exists, but nobody listens on
    // it.
    close(stream_listen(orphan.c_str(), 1, BLOCKING));

    auto start = std::chrono::steady_clock::now();
    for (const std::string &path : {absent, orphan}) {
        for (int mode : {BLOCKING, NON_BLOCKING}) {
            EXPECT_EQ(stream_connect(path.c_str(), mode, 0), -1) << path;
            EXPECT_EQ(stream_pass_connect(path.c_str(), mode, 0), -1) << path;
        }
    }
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(stream_connect, slow_full_backlog_gives_a_bounded_wait) {
    temp_dir dir;
    std::string path = dir.file("busy");
    int lfd = stream_listen(path.c_str(), 1, BLOCKING);
    std::vector<int> queued;
    int fd;
    // Nobody accepts, so each connection keeps its place in the queue until the next one finds it
    // full and fails. Nothing may come between that failure and the errno check below.
    while ((fd = stream_connect(path.c_str(), NON_BLOCKING, 0)) >= 0)
        queued.push_back(fd);
    EXPECT_EQ(errno, EAGAIN); // a non-blocking caller is told at once
    ASSERT_FALSE(queued.empty());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream_connect(path.c_str(), BLOCKING, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Slightly less than the full second, to allow for rounding in the timers.
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_EQ(unix_connect(path.c_str(), BLOCKING, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    // Room made while a blocking caller waits lets it through.
    pid_t pid = fork();
    // The child makes room after 0.3 seconds, well within the parent's limit of 5. Its loop then
    // blocks in accept() on an empty queue, so it does not end by itself and the parent has to
    // kill it.
    if (pid == 0) {
        doze(300000);
        while (accept(lfd, nullptr, nullptr) >= 0)
            ;
        _exit(0);
    }
    int late = stream_connect(path.c_str(), BLOCKING, 5);
    EXPECT_GE(late, 0) << strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Blocking as asked, and the wait left no send time-out behind.
    EXPECT_EQ(fcntl(late, F_GETFL) & O_NONBLOCK, 0);
    // Starts at -1, so a zero read back must come from the kernel and not from this
    // initialization.
    struct timeval limit = {.tv_sec = -1, .tv_usec = -1};
    socklen_t limit_len = sizeof(limit);
    ASSERT_EQ(getsockopt(late, SOL_SOCKET, SO_SNDTIMEO, &limit, &limit_len), 0);
    EXPECT_EQ(limit.tv_sec, 0);
    EXPECT_EQ(limit.tv_usec, 0);
    close(late);
    close_all(queued);
    close(lfd);
}

// A server that goes away while a caller waits for room refuses it at
// once, not at the end of the wait (a service whose master died closes
// its endpoints so).
TEST(stream_connect, slow_a_server_that_goes_away_refuses_a_waiting_caller_at_once) {
    temp_dir dir;
    std::string path = dir.file("going");
    int lfd = stream_listen(path.c_str(), 1, BLOCKING);
    std::vector<int> queued;
    int fd;
    while ((fd = stream_connect(path.c_str(), NON_BLOCKING, 0)) >= 0)
        queued.push_back(fd);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's inherited copy has to go first. While it is open, the parent's close() does
        // not end the listener, and the waiting connection would not be refused.
        close(lfd);
        int sfd = stream_connect(path.c_str(), BLOCKING, 30);
        // Status 0 means refused; a time-out or an unexpected success gives 2.
        _exit(sfd < 0 && errno == ECONNREFUSED ? 0 : 2);
    }
    // Gives the child time to start waiting before the listener closes. The 10-second bound below
    // lies far under the child's 30-second limit, so it tells a refusal from a wait that ran out.
    doze(300000);
    auto start = std::chrono::steady_clock::now();
    close(lfd);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(seconds_since(start), 10.0);
    close_all(queued);
}

TEST(unix_connect, connects_with_and_without_time_limit) {
    temp_dir dir;
    std::string path = dir.file("socket");
    int lfd = stream_listen(path.c_str(), 5, BLOCKING);
    for (int timeout : {0, 5}) {
        int cfd = unix_connect(path.c_str(), BLOCKING, timeout);
        ASSERT_GE(cfd, 0) << strerror(errno);
        EXPECT_EQ(non_blocking(cfd, BLOCKING), BLOCKING) << "blocking mode restored";
        int sfd = accept(lfd, nullptr, nullptr);
        EXPECT_GE(sfd, 0);
        close(sfd);
        close(cfd);
    }
    close(lfd);
    EXPECT_EQ(unix_connect(dir.file("absent").c_str(), BLOCKING, 5), -1);
}

TEST(timed_connect, slow_times_out_on_a_saturated_backlog_and_reports_refusal) {
    tcp_listener busy(0);
    std::vector<int> queued;
    // Fill the accept queue; further handshakes are left unanswered.
    for (int i = 0; i < 8; i++) {
        int sock = nonblocking_tcp_socket();
        // The result is ignored: a non-blocking TCP connect normally reports that it is still in
        // progress.
        connect(sock, busy.sa(), sizeof(busy.addr));
        queued.push_back(sock);
    }
    // Lets the loopback handshakes settle, so the queue is full before the timed attempt starts.
    doze(200000);
    int sock = nonblocking_tcp_socket();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed_connect(sock, busy.sa(), sizeof(busy.addr), 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    close(sock);
    close_all(queued);

    struct sockaddr_in gone;
    {
        // The address is copied inside this block, and the destructor closes the listener at its
        // end. That leaves a port that was valid a moment ago and has no listener now.
        tcp_listener closed_soon(1);
        gone = closed_soon.addr;
    }

    sock = nonblocking_tcp_socket();
    EXPECT_EQ(timed_connect(sock, reinterpret_cast<sockaddr *>(&gone), sizeof(gone), 5), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(sock);

    tcp_listener open_port(5);
    sock = nonblocking_tcp_socket();
    EXPECT_EQ(timed_connect(sock, open_port.sa(), sizeof(open_port.addr), 5), 0);
    close(sock);
}

TEST(sane_accept, enables_keepalive_on_tcp_only_when_asked_for_the_address) {
    tcp_listener srv(5);
    non_blocking(srv.fd, NON_BLOCKING);
    for (bool want_addr : {true, false}) {
        int cfd = socket(AF_INET, SOCK_STREAM, 0);
        // This socket is blocking, so the handshake is complete before the non-blocking listener
        // is asked to accept.
        ASSERT_EQ(sane_connect(cfd, srv.sa(), sizeof(srv.addr)), 0);
        int on = 0;
        socklen_t len = sizeof(on);
        getsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        EXPECT_EQ(on, 1) << "client side, IPv4";

        struct sockaddr_storage ss;
        socklen_t ss_len = sizeof(ss);
        int sfd = want_addr ? sane_accept(srv.fd, reinterpret_cast<sockaddr *>(&ss), &ss_len)
                            : sane_accept(srv.fd, nullptr, nullptr);
        ASSERT_GE(sfd, 0);
        // Neither 0 nor 1, so a getsockopt() call that stored nothing cannot pass for a result.
        on = -1;
        getsockopt(sfd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        EXPECT_EQ(on, want_addr ? 1 : 0);
        // Blocking although the listener is not, and close-on-exec.
        EXPECT_EQ(fcntl(sfd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(fcntl(sfd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        close(sfd);
        close(cfd);
    }
}

TEST(fd_mode, flags_report_their_previous_setting) {
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    // The return value is the old setting, not the new one: 0 on the first call, then 1 on the
    // second, although both ask for the same mode.
    EXPECT_EQ(non_blocking(fd[0], NON_BLOCKING), 0);
    EXPECT_EQ(non_blocking(fd[0], NON_BLOCKING), 1);
    EXPECT_NE(fcntl(fd[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(non_blocking(fd[0], BLOCKING), 1);
    EXPECT_EQ(fcntl(fd[0], F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(close_on_exec(fd[0], CLOSE_ON_EXEC), 0);
    EXPECT_EQ(close_on_exec(fd[0], PASS_ON_EXEC), 1);
    EXPECT_EQ(fcntl(fd[0], F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(peekfd(fd[0]), 0);
    ASSERT_EQ(write(fd[1], "abc", 3), 3);
    // peekfd() counts the bytes ready to read without consuming them; on the closed descriptor
    // below it gives -1.
    EXPECT_EQ(peekfd(fd[0]), 3);
    close(fd[0]);
    close(fd[1]);
    EXPECT_EQ(peekfd(fd[0]), -1);
}

// The port that the kernel chose for a listener bound to port 0.
std::string bound_port(int lfd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&ss), &len);
    // The port sits in a different structure for each family and is stored in network byte order,
    // hence ntohs().
    int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return std::to_string(port);
}

bool ipv6_loopback_works() {
    int sock = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // Creating an IPv6 socket can succeed on a host without an IPv6 loopback address, so the probe
    // also binds to it. Port 0 avoids a clash with a port in use.
    bool ok = sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) == 0;
    if (sock >= 0)
        close(sock);
    return ok;
}

TEST(inet_connect, reaches_an_inet_listener_in_every_mode) {
    std::vector<std::string> hosts = {"127.0.0.1", "[127.0.0.1]"};
    if (ipv6_loopback_works())
        hosts.push_back("[::1]");
    for (const std::string &host : hosts) {
        int lfd = inet_listen((host + ":0").c_str(), 5, BLOCKING);
        std::string addr = host + ":" + bound_port(lfd);
        // Both modes run with and without a time limit, four connections to each listener, since
        // the limit must not change the mode the caller gets back.
        for (int mode : {BLOCKING, NON_BLOCKING}) {
            for (int timeout : {0, 5}) {
                int cfd = inet_connect(addr.c_str(), mode, timeout);
                ASSERT_GE(cfd, 0) << addr << ": " << strerror(errno);
                EXPECT_EQ(non_blocking(cfd, mode), mode) << addr;
                int sfd = inet_accept(lfd);
                ASSERT_GE(sfd, 0) << addr;
                if (mode == NON_BLOCKING && timeout == 0) {
                    ASSERT_EQ(write_wait(cfd, 5), 0); // may have been in progress
                }
                ASSERT_EQ(write(cfd, "x", 1), 1);
                char ch;
                EXPECT_EQ(read(sfd, &ch, 1), 1);
                close(sfd);
                close(cfd);
            }
        }
        close(lfd);
        // Nobody listens there any more: refused, not fatal.
        EXPECT_EQ(inet_connect(addr.c_str(), BLOCKING, 5), -1) << addr;
        // The listener is closed but its address is still well formed, so the caller gets an
        // ordinary error to handle.
        EXPECT_EQ(errno, ECONNREFUSED) << addr;
    }
}

TEST(inet_trigger, writes_request_over_tcp) {
    int lfd = inet_listen("127.0.0.1:0", 5, BLOCKING);
    std::string addr = "127.0.0.1:" + bound_port(lfd);
    ASSERT_EQ(inet_trigger(addr.c_str(), "W", 1, 5), 0);
    int sfd = inet_accept(lfd);
    ASSERT_GE(sfd, 0);
    char buf[4] = {};
    // One byte was requested and two arrive: the request is followed by a null byte.
    EXPECT_EQ(read(sfd, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), std::string("W\0", 2));
    // The order matters: this close is what the event loop below has to notice before it can close
    // the client end.
    close(sfd);
    event_loop(1); // the client end is closed after the server's close
    close(lfd);
    EXPECT_EQ(inet_trigger(addr.c_str(), "W", 1, 5), -1);
}

TEST(inet_connect, configuration_errors_are_fatal) {

    struct fatal_case {
        const char *addr;
        const char *protocols;
        const char *message;
    } cases[] = {
        {"127.0.0.1:25x", "all", "127.0.0.1:25x: garbage after numerical service"},
        {"127.0.0.1:no-such-service-here", "all",
         "host/service 127.0.0.1/no-such-service-here not found: "},
        {"127.0.0.1:25", "",
         "skipping address family 2 for host 127.0.0.1.*host not found: 127.0.0.1:25"},
    };

    for (const fatal_case &c : cases) {
        // The statement runs in a child process, so the protocol setting of one case does not
        // carry over to the next or to the later tests. The message is a regular expression, which
        // is why the last row can use .* to span the text between the warning and the fatal error.
        // Address family 2 in that row is AF_INET.
        EXPECT_EXIT(
            {
                inet_proto_init("inet_protocols", c.protocols);
                inet_connect(c.addr, BLOCKING, 1);
            },
            ::testing::ExitedWithCode(1), c.message)
            << c.addr;
    }
    EXPECT_EXIT(inet_listen("127.0.0.1:no-such-service-here", 1, BLOCKING),
                ::testing::ExitedWithCode(1), "127.0.0.1:no-such-service-here: ");
    // This listener stays open during the check, so its port is certain to be taken when the
    // second one tries to bind.
    int lfd = inet_listen("127.0.0.1:0", 1, BLOCKING);
    std::string busy = "127.0.0.1:" + bound_port(lfd);
    EXPECT_EXIT(inet_listen(busy.c_str(), 1, BLOCKING), ::testing::ExitedWithCode(1),
                "bind 127.0.0.1 port [0-9]+: Address already in use");
    close(lfd);
}

TEST(connect, misuse_is_fatal_or_a_panic) {
    // The prefix has 5 characters and the filler 103. On Linux sun_path holds 108 bytes, so this
    // is the shortest length that leaves no room for the terminating null.
    std::string long_path = "/tmp/" + std::string(103, 'x'); // 108 characters
    EXPECT_EXIT(unix_connect(long_path.c_str(), BLOCKING, 0), ::testing::ExitedWithCode(1),
                "unix-domain name too long");
    // A limit of 0 does not mean "no limit" here, unlike the timeout argument of unix_connect()
    // and inet_connect(): a caller without a limit must not use timed_connect().
    EXPECT_DEATH(timed_connect(0, nullptr, 0, 0), "timed_connect: bad timeout: 0");
    EXPECT_DEATH(set_inet_windowsize(0, 0), "inet_windowsize: bad window size 0");
}

} // namespace
