// mail_proto_test.cpp - service endpoints: connections, waiting for them,
// one-shot commands and wake-up requests, in a temporary queue tree.
#include "events.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_connect_private.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg_private.h"
#include "temp_queue_tree.h"
#include "vstream.h"
#include "vstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The fixture for these tests. Endpoint names such as "private/rewrite" are relative paths, so
// each test works inside its own temporary queue tree, where the sockets and fifos of one test do
// not meet those of another.
class MailProto : public ::testing::Test {
protected:
    temp_queue_tree tree;

    void SetUp() override {
        // Labelled echo puts "warning: " and "fatal: " before the texts that a child writes to its
        // error output, which the retry test compares word for word.
        log_capture_start(log_echo::labelled, MSG_WARN);
        msg_exit_pause(0);
    }
};

TEST_F(MailProto, connect_names_the_stream_and_sets_the_time_limit) {
    errno = 0;
    EXPECT_EQ(mail_connect(MAIL_CLASS_PRIVATE, "rewrite", BLOCKING), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // Nobody accepts here: a connection to a listening local socket completes as soon as it enters
    // the backlog.
    int listen_fd = stream_listen("private/rewrite", 10, BLOCKING);
    VSTREAM *stream = mail_connect(MAIL_CLASS_PRIVATE, "rewrite", BLOCKING);
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(VSTREAM_PATH(stream), "private/rewrite socket");
    EXPECT_EQ(stream->timeout, var_ipc_timeout);
    EXPECT_EQ(var_ipc_timeout, 3600);
    vstream_fclose(stream);
    close(listen_fd);

    var_ipc_timeout = 0;
    // A duplicate of descriptor 0, so that closing the stream leaves standard input open.
    VSTREAM *any = vstream_fdopen(dup(0), O_RDONLY);
    EXPECT_DEATH(timed_ipc_setup(any), "timed_ipc_setup: bad ipc_timeout 0");
    vstream_fclose(any);
}

TEST_F(MailProto, connect_wait_warns_ten_times_then_gives_up) {
    // Giving up is fatal and ends the process, so the attempts run in a child. With the pause at
    // 0, attempts 1 to 10 warn without delay and attempt 11 exits with status 1.
    child_result r = run_in_child([] {
        mail_connect_pause(0);
        mail_connect_wait(MAIL_CLASS_PUBLIC, "cleanup");
    });
    EXPECT_TRUE(r.exited_with(1));
    std::ostringstream want;
    for (int i = 1; i <= 10; i++)
        want << "warning: connect #" << i
             << " to subsystem public/cleanup: No such file or directory\n";
    want << "fatal: connect #11 to subsystem public/cleanup: No such file or directory\n";
    EXPECT_EQ(r.err, want.str());
}

TEST_F(MailProto, connect_wait_returns_once_the_service_listens) {
    int listen_fd = stream_listen("public/cleanup", 10, BLOCKING);
    VSTREAM *stream = mail_connect_wait(MAIL_CLASS_PUBLIC, "cleanup");
    EXPECT_NE(stream, nullptr);
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
    vstream_fclose(stream);
    close(listen_fd);
}

TEST_F(MailProto, command_client_and_server) {
    // Listening starts before the thread does, so the first client call can connect even if the
    // server has not reached its accept yet.
    int listen_fd = stream_listen("private/anvil", 10, BLOCKING);
    std::string request;
    unsigned count = 0;
    std::thread server([&] {
        // One pass for each client call that reaches this endpoint: the first is answered with
        // status 7, the second with a reply that lacks the status, which the client turns into -1.
        for (unsigned status : {7u, 0u}) {
            VSTREAM *stream = vstream_fdopen(stream_accept(listen_fd), O_RDWR);
            VSTRING *name = vstring_alloc(10);
            int got = mail_command_server(stream, RECV_ATTR_STR("request", name),
                                          RECV_ATTR_INT("count", &count), ATTR_TYPE_END);
            request = vstring_str(name) + std::string(":") + std::to_string(got);
            vstring_free(name);
            if (status == 7u)
                attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, status),
                            ATTR_TYPE_END);
            else // a reply without "status"
                attr_print0(stream, ATTR_FLAG_NONE, SEND_ATTR_INT("other", 1), ATTR_TYPE_END);
            vstream_fclose(stream);
        }
    });
    EXPECT_EQ(mail_command_client(MAIL_CLASS_PRIVATE, "anvil", SEND_ATTR_STR("request", "connect"),
                                  SEND_ATTR_INT("count", 3), ATTR_TYPE_END),
              7);
    // The server stores these values before it replies and then waits in accept for the next
    // client, so they still describe the first call. "connect:2" means that two attributes were
    // received.
    EXPECT_EQ(request, "connect:2");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(mail_command_client(MAIL_CLASS_PRIVATE, "anvil", SEND_ATTR_STR("request", "x"),
                                  ATTR_TYPE_END),
              -1);
    server.join();
    close(listen_fd);
    EXPECT_EQ(mail_command_client(MAIL_CLASS_PRIVATE, "nothere", ATTR_TYPE_END), -1);
}

TEST_F(MailProto, trigger_by_endpoint_kind) {
    int fifo = fifo_listen("public/pickup", 0622, NON_BLOCKING);
    EXPECT_EQ(mail_flush_maildrop(), 0);
    EXPECT_EQ(waiting_requests(fifo), "W");
    close(fifo);

    fifo = fifo_listen("public/schedd", 0622, NON_BLOCKING);
    EXPECT_EQ(mail_flush_deferred(), 0);
    char buf[16];
    // The buffer has room for 16 bytes, so a result of 4 also shows that nothing follows the four
    // request characters.
    EXPECT_EQ(read(fifo, buf, sizeof(buf)), 4) << "one write";
    EXPECT_EQ(std::string(buf, 4), "FADI");
    close(fifo);

    int listen_fd = stream_listen("public/flush", 10, BLOCKING);
    // The trigger has to succeed before the server accepts: one thread plays both sides, so
    // waiting for an accept would hang here.
    EXPECT_EQ(mail_trigger(MAIL_CLASS_PUBLIC, "flush", "W", 1), 0);
    VSTREAM *stream = vstream_fdopen(stream_accept(listen_fd), O_RDWR);
    EXPECT_EQ(VSTREAM_GETC(stream), 'W');
    vstream_fclose(stream);
    event_loop(1); // the trigger closes its end once the server has
    close(listen_fd);

    write_file("public/plain", "");
    EXPECT_EQ(mail_trigger(MAIL_CLASS_PUBLIC, "plain", "W", 1), -1);
    EXPECT_EQ(last_logged(), "public/plain is not a socket or a fifo");
    EXPECT_EQ(mail_trigger(MAIL_CLASS_PUBLIC, "missing", "W", 1), -1);
    EXPECT_EQ(last_logged(), "unable to look up public/missing: No such file or directory");
}

} // namespace
