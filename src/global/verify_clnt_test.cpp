// verify_clnt_test.cpp - address verification requests against a
// scripted verify service in a temporary queue tree.
#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "temp_queue_tree.h"
#include "verify_clnt.h"
#include "vstring.h"

#include <gtest/gtest.h>

namespace {

// Runs the verify client against a separate peer process that plays the service. The fixture
// listens on the private/verify socket, each test scripts the peer's answers, and the text the
// peer reports is compared after it has been stopped. Client results and captured warnings are
// checked on the test's side.
class verify_clnt_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int listen_fd = -1;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        var_verify_service = const_cast<char *>("verify");
        var_ipc_idle_limit = 5;
        var_ipc_ttl_limit = 1000;
        // Without a pause the repeated attempts take no noticeable time.
        clnt_stream_retry_pause(0);
        // The socket listens before a peer exists, so an early connection waits in the queue
        // instead of failing.
        listen_fd = stream_listen("private/verify", 10, BLOCKING);
        ASSERT_GE(listen_fd, 0);
    }
};

TEST_F(verify_clnt_test, query_and_update_send_exact_lists) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp,
                         {{"status", "0"}, {"recipient_status", "2"}, {"reason", "no such user"}});
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, {{"status", "0"}});
        peer_say(attr_list_text(attr_peer_read0(fp)));
        // Read into a 32-bit int this wraps to 4294967294 - 4294967296 = -2, which the test
        // expects to equal VERIFY_STATUS_BAD.
        attr_peer_write0(fp, {{"status", "4294967294"}}); // -2
        // No fourth request is sent, so this read blocks and keeps the connection open until the
        // peer is killed.
        peer_say(attr_list_text(attr_peer_read0(fp)));
    });
    int addr_status = -1;
    VSTRING *why = vstring_alloc(10);
    EXPECT_EQ(verify_clnt_query("u@example.com", &addr_status, why), VERIFY_STATUS_OK);
    EXPECT_EQ(addr_status, ADDR_STATUS_BOUNCED);
    EXPECT_STREQ(vstring_str(why), "no such user");
    EXPECT_EQ(verify_clnt_update("u@example.com", ADDR_STATUS_DEFERRED, "host down"),
              VERIFY_STATUS_OK);
    EXPECT_EQ(verify_clnt_update("u@example.com", 9, "bad"), VERIFY_STATUS_BAD);
    vstring_free(why);
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(),
              "request=query address=u@example.com\n"
              "request=update address=u@example.com recipient_status=1 "
              "reason=host down\n"
              "request=update address=u@example.com recipient_status=9 reason=bad\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(verify_clnt_test, one_silent_retry_then_warnings_until_the_service_answers) {
    peer_process peer(listen_fd, [](int fd) {
        // Both dropped connections have their request read first, so the client fails while
        // waiting for the answer and not while sending.
        for (int drop = 0; drop < 2; drop++) {
            VSTREAM *fp = peer_accept(fd);
            attr_peer_read0(fp);
            vstream_fclose(fp); // no answer
        }
        VSTREAM *fp = peer_accept(fd);
        // Only this third attempt is reported, so the expected output has one line although the
        // client sends the request four times.
        peer_say(attr_list_text(attr_peer_read0(fp)));
        // An incomplete answer is a failure too.
        attr_peer_write0(fp, {{"status", "0"}, {"recipient_status", "0"}});
        vstream_fclose(fp);
        fp = peer_accept(fd);
        attr_peer_read0(fp);
        // This complete answer ends the client's loop; status 3 is what the test expects as
        // ADDR_STATUS_PENDING.
        attr_peer_write0(fp, {{"status", "0"}, {"recipient_status", "3"}, {"reason", "probe"}});
        attr_peer_read0(fp);
    });
    int addr_status = -1;
    VSTRING *why = vstring_alloc(10);
    EXPECT_EQ(verify_clnt_query("v@example.com", &addr_status, why), VERIFY_STATUS_OK);
    EXPECT_EQ(addr_status, ADDR_STATUS_PENDING);
    vstring_free(why);
    // The second drop and the incomplete answer are warned, the first
    // drop passes silently.
    int problems = 0;
    // rfind with position 0 is a prefix test; the error text that follows may vary.
    for (const std::string &text : logged_texts(MSG_WARN))
        problems += text.rfind("problem talking to service verify: ", 0) == 0;
    EXPECT_EQ(problems, 2) << logged_with_levels();
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=query address=v@example.com\n");
}

} // namespace
