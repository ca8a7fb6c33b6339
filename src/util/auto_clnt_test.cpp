#include "auto_clnt.h"
#include "events.h"
#include "log_capture.h"
#include "msg.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

class auto_clnt : public ::testing::Test {
protected:
    void SetUp() override {
        // Fatal and panic texts also go to standard error, for the forked checks.
        log_capture_start(log_echo::text, MSG_FATAL);
    }
};

// A listening UNIX-domain socket; connections complete in its backlog
// until the test accepts them.
int listen_at(const std::string &path) {
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) < 0 ||
        listen(fd, 10) < 0)
        abort();
    return fd;
}

// Runs event loop passes until done() or the time limit.
template <typename Done> void run_loop_until(Done done, int limit_sec) {
    time_t stop = time(nullptr) + limit_sec;
    while (!done() && time(nullptr) < stop)
        event_loop(1);
}

TEST_F(auto_clnt, bad_service_names_are_fatal) {
    struct {
        const char *service;
        const char *text;
    } cases[] = {
        {"inet:", "need service transport:endpoint instead of \"inet:\""},
        {"private/anvil", "need service transport:endpoint instead of \"private/anvil\""},
        {":private/anvil", "need service transport:endpoint instead of \":private/anvil\""},
        {"tcp:localhost:9", "invalid transport name: tcp in service: tcp:localhost:9"},
    };

    for (const auto &c : cases) {
        child_result result = run_in_child([&] { auto_clnt_create(c.service, 1, 0, 0); });
        EXPECT_TRUE(result.exited_with(1)) << c.service;
        EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
    }
}

TEST_F(auto_clnt, connects_on_access_and_reports_failure) {
    temp_dir dir;
    std::string path = dir.file("server");
    AUTO_CLNT *client = auto_clnt_create(("unix:" + path).c_str(), 5, 0, 0);
    EXPECT_STREQ(auto_clnt_name(client), path.c_str());
    EXPECT_EQ(client->vstream, nullptr);

    // Nobody listens yet.
    EXPECT_EQ(auto_clnt_access(client), nullptr);
    ASSERT_EQ(logged_texts().size(), 1u);
    EXPECT_EQ(logged_texts()[0], "connect to " + path + ": No such file or directory");

    int listen_fd = listen_at(path);
    VSTREAM *stream = auto_clnt_access(client);
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(VSTREAM_PATH(stream), path.c_str());
    EXPECT_EQ(stream->timeout, 5);
    EXPECT_EQ(auto_clnt_access(client), stream); // reused while open

    auto_clnt_recover(client);
    EXPECT_EQ(client->vstream, nullptr);
    auto_clnt_recover(client); // harmless when closed
    EXPECT_NE(auto_clnt_access(client), nullptr);
    auto_clnt_free(client);
    close(listen_fd);
}

// A listening TCP socket on a free loopback port; sets OUT: port.
int listen_loopback(int *port) {
    struct sockaddr_in sin = {};
    socklen_t len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0 ||
        listen(fd, 10) < 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len) < 0)
        abort();
    *port = ntohs(sin.sin_port);
    return fd;
}

// What the server sent before a request (here a reply to nothing, read
// by no event loop) is never taken as the answer: the access reconnects.
TEST_F(auto_clnt, stale_input_makes_a_fresh_connection) {
    temp_dir dir;
    std::string path = dir.file("server");
    int listen_fd = listen_at(path);
    // Connections complete in the backlog: an accept without one fails.
    fcntl(listen_fd, F_SETFL, O_NONBLOCK);
    AUTO_CLNT *client = auto_clnt_create(("unix:" + path).c_str(), 5, 0, 0);

    for (const char *stale : {"status\0"
                              "0\0\0",
                              ""}) {
        VSTREAM *first = auto_clnt_access(client);
        ASSERT_NE(first, nullptr);
        int server_fd = accept(listen_fd, nullptr, nullptr);
        ASSERT_GE(server_fd, 0);
        if (*stale)
            ASSERT_EQ(write(server_fd, stale, 11), 11);
        else
            close(server_fd); // end of input is stale too
        // The client's own read buffer may hold some of it already.
        VSTREAM *again = auto_clnt_access(client);
        ASSERT_NE(again, nullptr);
        int fresh_fd = accept(listen_fd, nullptr, nullptr);
        EXPECT_GE(fresh_fd, 0) << "no new connection";
        EXPECT_EQ(vstream_peek(again), 0);
        if (*stale)
            close(server_fd);
        auto_clnt_recover(client);
        close(fresh_fd);
    }
    auto_clnt_free(client);
    close(listen_fd);
}

TEST_F(auto_clnt, each_transport_connects) {
    temp_dir dir;
    int port;
    int tcp_fd = listen_loopback(&port);
    int unix_fd = listen_at(dir.file("server"));
    for (std::string service : {"inet:127.0.0.1:" + std::to_string(port),
                                "local:" + dir.file("server"), "unix:" + dir.file("server")}) {
        AUTO_CLNT *client = auto_clnt_create(service.c_str(), 5, 0, 0);
        EXPECT_NE(auto_clnt_access(client), nullptr) << service;
        auto_clnt_free(client);
    }
    EXPECT_EQ(logged_texts().size(), 0u);
    close(tcp_fd);
    close(unix_fd);
}

TEST_F(auto_clnt, slow_idle_lifetime_and_server_close_end_the_connection) {
    temp_dir dir;
    std::string path = dir.file("server");
    int listen_fd = listen_at(path);
    std::string service = "unix:" + path;

    AUTO_CLNT *idle = auto_clnt_create(service.c_str(), 5, 1, 0);
    AUTO_CLNT *aged = auto_clnt_create(service.c_str(), 5, 3, 2);
    AUTO_CLNT *lasting = auto_clnt_create(service.c_str(), 5, 0, 0);
    AUTO_CLNT *dropped = auto_clnt_create(service.c_str(), 5, 0, 0);
    std::vector<int> server_ends;
    for (AUTO_CLNT *client : {idle, aged, lasting, dropped}) {
        ASSERT_NE(auto_clnt_access(client), nullptr);
        server_ends.push_back(accept(listen_fd, nullptr, nullptr));
    }
    // The server closes one connection while its client is idle.
    close(server_ends.back());

    run_loop_until([&] { return idle->vstream == nullptr; }, 5);
    EXPECT_EQ(idle->vstream, nullptr);
    EXPECT_EQ(dropped->vstream, nullptr);
    EXPECT_NE(aged->vstream, nullptr);
    EXPECT_NE(lasting->vstream, nullptr);

    // Access restarts the idle timer, but not the lifetime limit.
    ASSERT_NE(auto_clnt_access(aged), nullptr);
    time_t idle_due = event_time() + aged->max_idle;
    run_loop_until([&] { return aged->vstream == nullptr; }, 5);
    EXPECT_EQ(aged->vstream, nullptr);
    EXPECT_LT(event_time(), idle_due);
    EXPECT_NE(lasting->vstream, nullptr);

    // A closed client connects again on the next access.
    EXPECT_NE(auto_clnt_access(idle), nullptr);

    for (AUTO_CLNT *client : {idle, aged, lasting, dropped})
        auto_clnt_free(client);
    for (int fd : server_ends)
        close(fd);
    close(listen_fd);
    EXPECT_EQ(logged_texts().size(), 0u);
}

} // namespace
