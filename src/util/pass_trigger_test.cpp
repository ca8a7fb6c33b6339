// pass_trigger_test.cpp - a wake-up through a descriptor-passing endpoint.
#include "connect.h"
#include "listen.h"
#include "stream_fd.h"
#include "test_support.h"
#include "trigger.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Everything the descriptor yields up to end of input.
std::string read_all(int fd) {
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        got.append(buf, n);
    return got;
}

TEST(pass_trigger, passes_a_connection_that_holds_the_request) {
    temp_dir dir;
    std::string path = dir.file("pass");
    int lfd = stream_listen(path.c_str(), 5, BLOCKING);

    EXPECT_EQ(pass_trigger(path.c_str(), "W", 1, 1), 0);
    int conn = stream_accept(lfd);
    ASSERT_GE(conn, 0);
    int handed = stream_recv_fd(conn);
    ASSERT_GE(handed, 0);
    // The request and a NUL, then end of input: the sender kept no end.
    EXPECT_EQ(read_all(handed), std::string("W\0", 2));
    close(handed);
    close(conn);
    close(lfd);
}

TEST(pass_trigger, no_listener_fails) {
    temp_dir dir;
    EXPECT_EQ(pass_trigger(dir.file("none").c_str(), "W", 1, 1), -1);
}

} // namespace
