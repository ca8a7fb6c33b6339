// clnt_stream_test.cpp - the reusable service connection against a
// scripted service on a real endpoint, with the event loop's clock
// stepped by the test.
#include "attr_peer.h"
#include "clnt_stream.h"
#include "events.h"
#include "events_private.h"
#include "iostuff.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_proto.h"
#include "temp_queue_tree.h"

#include <gtest/gtest.h>

namespace {

// Drives a CLNT_STREAM against a peer process that accepts on a real listening socket and records
// a transcript of what it saw. The connection's timers follow fake_now, which moves only when a
// test changes it, so idle and lifetime limits are reached without waiting. Tests count closed
// connections through the logged disconnect lines. A test must close its client connection before
// it calls peer.finish, since the service reads until end of input.
time_t fake_now;

time_t fake_clock() {
    return fake_now;
}

class clnt_stream_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int listen_fd = -1;
    CLNT_STREAM *clnt = nullptr;

    // The fake clock is in place before any connection is opened, so that the timers are set from
    // it. Listening starts here too, before a test creates its peer, so an early connect can wait
    // in the backlog.
    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        msg_verbose = 1; // the disconnect is logged
        fake_now = 1000000;
        event_clock(fake_clock);
        listen_fd = stream_listen("private/rewrite", 10, BLOCKING);
        ASSERT_GE(listen_fd, 0);
    }

    // A test that frees clnt itself must set it to null, or it would be freed twice here.
    void TearDown() override {
        if (clnt != nullptr)
            clnt_stream_free(clnt);
        event_clock(nullptr);
        msg_verbose = 0;
    }

    // Counts over the whole test so far, and relies on msg_verbose being on: without it
    // clnt_stream_close logs nothing.
    int disconnects() {
        int count = 0;
        for (const std::string &text : logged_texts(MSG_INFO))
            count += text == "rewrite stream disconnect";
        return count;
    }

    // One pass of the event loop at the given time, without waiting.
    void pass_at(time_t when) {
        fake_now = when;
        event_loop(0);
    }
};

// A service that answers each request with its number, on as many
// connections as come; the transcript names every connection and request.
void numbering_service(int listen_fd, int connections) {
    for (int conn = 1; conn <= connections; conn++) {
        VSTREAM *fp = peer_accept(listen_fd);
        // Numbers start again on each connection, so an answer of 1 tells a test that its
        // connection is fresh, and 2 that it was reused.
        int requests = 0;
        while (auto list = attr_peer_read0(fp)) {
            requests += 1;
            attr_peer_write0(fp, {{"status", std::to_string(requests)}});
        }
        peer_say("connection " + std::to_string(conn) + ": " + std::to_string(requests));
        vstream_fclose(fp);
    }
}

int ask(VSTREAM *fp) {
    int status = -1;
    attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "ping"), ATTR_TYPE_END);
    if (vstream_fflush(fp) != 0 ||
        attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT("status", &status), ATTR_TYPE_END) != 1)
        return -1;
    return status;
}

TEST_F(clnt_stream_test, access_after_the_service_closed_reconnects_before_sending) {
    peer_process peer(listen_fd, [](int fd) {
        vstream_fclose(peer_accept(fd)); // goes away at once
        numbering_service(fd, 1);
    });
    clnt = clnt_stream_create(MAIL_CLASS_PRIVATE, "rewrite", 10, 100);
    VSTREAM *first = clnt_stream_access(clnt);
    // Waits until the end of input has arrived. Without this the next access could still find the
    // connection quiet and reuse it.
    ASSERT_EQ(read_wait(vstream_fileno(first), 5), 0);
    EXPECT_EQ(ask(clnt_stream_access(clnt)), 1) << "no failed request on the stale connection";
    EXPECT_EQ(ask(clnt_stream_access(clnt)), 2) << "the connection is kept";
    EXPECT_EQ(disconnects(), 1);
    clnt_stream_free(clnt);
    clnt = nullptr;
    EXPECT_EQ(peer.finish(), "connection 1: 2\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(clnt_stream_test, bytes_left_in_the_buffer_are_never_the_next_answer) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        attr_peer_read0(fp);
        // The answer, and a second one that nobody asked for, in one write.
        vstream_fwrite(fp,
                       "status\0"
                       "7\0\0status\0"
                       "8\0\0",
                       20);
        // Each reply is ten bytes: the name and its null, the digit, and two nulls. One flush
        // sends both, so that reading the 7 can also bring the 8 into the client's buffer.
        vstream_fflush(fp);
        attr_peer_read0(fp);
        vstream_fclose(fp);
        numbering_service(fd, 1);
    });
    clnt = clnt_stream_create(MAIL_CLASS_PRIVATE, "rewrite", 10, 100);
    EXPECT_EQ(ask(clnt_stream_access(clnt)), 7);
    EXPECT_EQ(ask(clnt_stream_access(clnt)), 1) << "a fresh connection, not the stale 8";
    EXPECT_EQ(disconnects(), 1);
    // Closes the connection but keeps the object, so the service reaches end of input and can
    // finish; TearDown frees the rest.
    clnt_stream_recover(clnt);
    EXPECT_EQ(peer.finish(), "connection 1: 1\n");
}

TEST_F(clnt_stream_test, unasked_input_closes_the_connection_at_the_next_pass) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        attr_peer_write0(fp, {{"status", "9"}});
        attr_peer_read0(fp); // until the client closes
        peer_say("closed");
        vstream_fclose(fp);
    });
    clnt = clnt_stream_create(MAIL_CLASS_PRIVATE, "rewrite", 10, 100);
    VSTREAM *fp = clnt_stream_access(clnt);
    ASSERT_EQ(read_wait(vstream_fileno(fp), 5), 0);
    // The reply has arrived, but no event loop pass has run the read callback yet.
    EXPECT_EQ(disconnects(), 0);
    // The clock does not move, so neither timer can be what closes the connection.
    pass_at(fake_now);
    EXPECT_EQ(disconnects(), 1);
    EXPECT_EQ(peer.finish(), "closed\n");
}

TEST_F(clnt_stream_test, lifetime_ends_a_busy_connection_and_idleness_a_quiet_one) {
    peer_process peer(listen_fd, [](int fd) { numbering_service(fd, 2); });
    clnt = clnt_stream_create(MAIL_CLASS_PRIVATE, "rewrite", 2, 3);
    time_t opened = fake_now;
    EXPECT_EQ(ask(clnt_stream_access(clnt)), 1);
    // With idle 2 and lifetime 3, the idle timer is first due at second 2. The use at second 1
    // moves it to 3 and the use at second 2 moves it to 4, so the close at second 3 is due to the
    // lifetime alone.
    for (int sec = 1; sec <= 2; sec++) {
        pass_at(opened + sec);
        EXPECT_EQ(ask(clnt_stream_access(clnt)), sec + 1) << "used every second";
    }
    EXPECT_EQ(disconnects(), 0);
    pass_at(opened + 3);
    EXPECT_EQ(disconnects(), 1) << "still open after ttl";

    // Idle for 2 seconds: closed, without waiting for the lifetime.
    opened = fake_now;
    EXPECT_EQ(ask(clnt_stream_access(clnt)), 1);
    pass_at(opened + 1);
    EXPECT_EQ(disconnects(), 1);
    // This connection was opened at second 3 of the test, so it goes idle at 5, one second before
    // its lifetime would end.
    pass_at(opened + 2);
    EXPECT_EQ(disconnects(), 2);
    EXPECT_EQ(peer.finish(), "connection 1: 3\nconnection 2: 1\n");
}

// Needs no fixture: nothing is connected until the first access, so there is no service to reach
// and no timer to run.
TEST(clnt_stream, recover_and_free_of_a_closed_stream_do_nothing) {
    CLNT_STREAM *clnt = clnt_stream_create(MAIL_CLASS_PRIVATE, "rewrite", 1, 1);
    clnt_stream_recover(clnt);
    EXPECT_STREQ(clnt_stream_service(clnt), "rewrite");
    clnt_stream_free(clnt);
}

} // namespace
