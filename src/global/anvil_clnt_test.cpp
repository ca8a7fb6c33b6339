// anvil_clnt_test.cpp - connection and rate counting requests against a
// scripted anvil service (plain encoding) in a temporary queue tree.
#include "anvil_clnt.h"
#include "attr_peer.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "temp_queue_tree.h"

#include <gtest/gtest.h>

namespace {

// Checks the anvil requests against a scripted peer process that listens inside a temporary queue
// tree. The fixture opens the socket, a peer runs anvil_service with a list of replies, and the
// test makes the matching client calls in the same order. The peer says each request it reads, and
// finish returns that text for comparison.
class anvil_clnt_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int listen_fd = -1;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        // Listening starts before the peer and the client exist, so the client's connect finds the
        // socket in place. The path is the one the client's service name refers to.
        listen_fd = stream_listen("private/anvil", 10, BLOCKING);
        ASSERT_GE(listen_fd, 0);
    }
};

// Answers the requests of one connection with the scripted replies, in
// turn, saying each request.
void anvil_service(int fd, std::vector<attr_list> replies) {
    // Accepts a single connection, so all scripted requests must arrive over the same one.
    VSTREAM *fp = peer_accept(fd);
    for (const attr_list &reply : replies) {
        peer_say(attr_list_text(attr_peer_read_plain(fp)));
        attr_peer_write_plain(fp, reply);
    }
    // One more read after the last reply keeps the connection open until the client closes it.
    attr_peer_read_plain(fp);
}

TEST_F(anvil_clnt_test, requests_and_replies) {
    peer_process peer(listen_fd, [](int fd) {
        // The replies are used up in order, one for each call below, so calls and replies must be
        // added or moved together.
        anvil_service(fd, {
                              {{"status", "0"}, {"count", "3"}, {"rate", "5"}},
                              {{"status", "0"}, {"rate", "6"}},
                              {{"status", "0"}, {"rate", "7"}},
                              {{"status", "0"}, {"rate", "8"}},
                              {{"status", "0"}, {"rate", "9"}},
                              {{"status", "0"},
                               {"count", "1"},
                               {"rate", "2"},
                               {"mail", "3"},
                               {"rcpt", "4"},
                               {"newtls", "5"}},
                              {{"status", "0"}},
                          });
    });
    ANVIL_CLNT *anvil = anvil_clnt_create();
    // The starting -1 appears in no reply, so a matching value shows that the output was written.
    int count = -1, rate = -1, msgs = -1, rcpts = -1, newtls = -1;
    const char *addr = "192.0.2.1";
    EXPECT_EQ(anvil_clnt_connect(anvil, "ingressd", addr, &count, &rate), ANVIL_STATUS_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rate, 5);
    EXPECT_EQ(anvil_clnt_mail(anvil, "ingressd", addr, &msgs), ANVIL_STATUS_OK);
    EXPECT_EQ(msgs, 6);
    EXPECT_EQ(anvil_clnt_rcpt(anvil, "ingressd", addr, &rcpts), ANVIL_STATUS_OK);
    EXPECT_EQ(rcpts, 7);
    EXPECT_EQ(anvil_clnt_newtls(anvil, "ingressd", addr, &newtls), ANVIL_STATUS_OK);
    EXPECT_EQ(newtls, 8);
    // Reuses newtls, which must change from 8 to 9.
    EXPECT_EQ(anvil_clnt_newtls_stat(anvil, "ingressd", addr, &newtls), ANVIL_STATUS_OK);
    EXPECT_EQ(newtls, 9);
    // Each counter gets a different value, so swapped outputs would show.
    EXPECT_EQ(anvil_clnt_lookup(anvil, "ingressd", addr, &count, &rate, &msgs, &rcpts, &newtls),
              ANVIL_STATUS_OK);
    EXPECT_EQ(std::vector<int>({count, rate, msgs, rcpts, newtls}),
              std::vector<int>({1, 2, 3, 4, 5}));
    EXPECT_EQ(anvil_clnt_disconnect(anvil, "ingressd", addr), ANVIL_STATUS_OK);
    // Closes the connection, which ends the peer's last read; it has to come before finish.
    anvil_clnt_free(anvil);
    const std::string ident = " ident=ingressd:192.0.2.1\n";
    EXPECT_EQ(peer.finish(), "request=connect" + ident + "request=message" + ident +
                                 "request=recipient" + ident + "request=newtls" + ident +
                                 "request=newtls_status" + ident + "request=lookup" + ident +
                                 "request=disconnect" + ident);
}

TEST_F(anvil_clnt_test, incomplete_or_failed_replies_and_unprintable_addresses) {
    peer_process peer(listen_fd, [](int fd) {
        // The first reply has two of three attributes. The second is complete, but its status is
        // not 0. The third succeeds, which shows that the connection is still usable after both
        // failures.
        anvil_service(fd, {
                              {{"status", "0"}, {"count", "3"}}, // no rate
                              {{"status", "4294967295"}, {"rate", "1"}},
                              {{"status", "0"}, {"rate", "1"}},
                          });
    });
    ANVIL_CLNT *anvil = anvil_clnt_create();
    int count = -1, rate = -1;
    EXPECT_EQ(anvil_clnt_connect(anvil, "ingressd", "192.0.2.1", &count, &rate), ANVIL_STATUS_FAIL);
    EXPECT_EQ(anvil_clnt_mail(anvil, "ingressd", "192.0.2.1", &rate), ANVIL_STATUS_FAIL);
    EXPECT_EQ(anvil_clnt_rcpt(anvil, "ingressd", "192.0.2.\x01\x7f\xe9", &rate), ANVIL_STATUS_OK);
    anvil_clnt_free(anvil);
    EXPECT_EQ(peer.finish(), "request=connect ident=ingressd:192.0.2.1\n"
                             "request=message ident=ingressd:192.0.2.1\n"
                             "request=recipient ident=ingressd:192.0.2.???\n");
}

} // namespace
