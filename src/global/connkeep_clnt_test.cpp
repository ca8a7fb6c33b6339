// connkeep_clnt_test.cpp - the connection cache client against a
// scripted connkeep service that passes real descriptors, in a temporary
// queue tree.
#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "connkeep_clnt.h"
#include "listen.h"
#include "log_capture.h"
#include "stream_fd.h"
#include "temp_queue_tree.h"
#include "vstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// F_GETFD fails for a number that is not an open descriptor. The answer is about the number alone,
// so check it before another open can reuse it.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Each test gets a listening socket and a client. A test that calls connkeep_free itself must set
// cache to nullptr, or TearDown frees it a second time.
class connkeep_clnt_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int listen_fd = -1;
    CONNKEEP *cache = nullptr;
    VSTRING *dest_prop = vstring_alloc(10);
    VSTRING *endp_prop = vstring_alloc(10);

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        clnt_stream_retry_pause(0);
        // The socket listens before any peer runs, so a client's connect can wait in the backlog
        // until the peer accepts it.
        listen_fd = stream_listen("private/connkeep", 10, BLOCKING);
        // A failure here skips the test body but still runs TearDown, which then finds cache null.
        ASSERT_GE(listen_fd, 0);
        cache = connkeep_clnt_create("connkeep", 1, 5, 1000);
    }

    void TearDown() override {
        if (cache != nullptr)
            connkeep_free(cache);
        vstring_free(dest_prop);
        vstring_free(endp_prop);
    }

    // Counts whole-text matches, not substrings, so the expected text has to be the complete
    // warning.
    int warnings(const std::string &text) {
        int count = 0;
        for (const std::string &t : logged_texts(MSG_WARN))
            count += t == text;
        return count;
    }
};

// The service side of handing out a connection: a pipe whose other end
// carries text, so that the client can show the descriptor works.
void hand_out(VSTREAM *fp, const char *text) {
    // The order is fixed: the client's dummy attribute comes first, then the descriptor, then a
    // second dummy as acknowledgement. Both are recorded, so the transcript shows that the client
    // kept to it.
    peer_say("dummy: " + attr_list_text(attr_peer_read0(fp)));
    int fds[2];
    if (pipe(fds) < 0)
        _exit(1);
    // Nobody reads yet. The text is short enough for the pipe's buffer, so the write does not
    // block.
    write(fds[1], text, strlen(text));
    close(fds[1]);
    stream_send_fd(vstream_fileno(fp), fds[0]);
    // Passing a descriptor duplicates it, so the client's copy outlives this close.
    close(fds[0]);
    peer_say("ack: " + attr_list_text(attr_peer_read0(fp)));
}

// One read of at most 100 bytes, enough for the short texts used here. End of file and a read
// error both give an empty string.
std::string read_all(int fd) {
    char buf[100];
    ssize_t n = read(fd, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The peer accepts one connection and answers five requests on it, so its steps must stay in the
// order of the client calls below.
TEST_F(connkeep_clnt_test, saves_and_finds_pass_descriptors) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        // In a save the service sends the dummy and the client sends the descriptor, the reverse
        // of hand_out. The status follows once the descriptor has arrived.
        attr_peer_write0(fp, {{"dummy", ""}});
        int got = stream_recv_fd(vstream_fileno(fp));
        peer_say("received: " + read_all(got));
        attr_peer_write0(fp, {{"status", "0"}});

        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, {{"status", "0"}, {"property", "ep1"}});
        hand_out(fp, "endpoint");

        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, {{"status", "0"}});

        peer_say(attr_list_text(attr_peer_read0(fp)));
        // Both attributes are called "property", so position tells them apart: "dp1" ends up in
        // dest_prop and "ep2" in endp_prop.
        attr_peer_write0(fp, {{"status", "0"}, {"property", "dp1"}, {"property", "ep2"}});
        hand_out(fp, "destination");

        peer_say(attr_list_text(attr_peer_read0(fp)));
        // With a nonzero status no descriptor follows, and the find returns -1 without a warning.
        attr_peer_write0(fp, {{"status", "2"}, {"property", ""}});
        // Holds the connection open until the client closes it.
        attr_peer_read0(fp);
    });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    write(fds[1], "saved", 5);
    close(fds[1]);
    connkeep_save_endp(cache, 30, "192.0.2.1:25", "ep0", fds[0]);
    // Saving takes the descriptor over: once it has been passed on, the client closes its own
    // copy.
    EXPECT_FALSE(is_open(fds[0])) << "the caller's descriptor stays open";

    int fd = connkeep_find_endp(cache, "192.0.2.1:25", endp_prop);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "endpoint");
    EXPECT_STREQ(vstring_str(endp_prop), "ep1");
    close(fd);

    connkeep_save_dest(cache, 30, "example.com", "dp0", "192.0.2.1:25");
    fd = connkeep_find_dest(cache, "example.com", dest_prop, endp_prop);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "destination");
    EXPECT_STREQ(vstring_str(dest_prop), "dp1");
    EXPECT_STREQ(vstring_str(endp_prop), "ep2");
    close(fd);

    EXPECT_EQ(connkeep_find_endp(cache, "192.0.2.9:25", endp_prop), -1);
    CONNKEEP_SIZE size;
    connkeep_size(cache, &size);
    // The client reports zero counts even after two saves went through it.
    EXPECT_EQ(size.sess_count + size.endp_count + size.dest_count, 0);
    // The peer's last read ends when the client closes the connection, so the cache is freed
    // before the transcript is collected.
    connkeep_free(cache);
    cache = nullptr;
    EXPECT_EQ(peer.finish(), "request=save_endp ttl=30 label=192.0.2.1:25 property=ep0\n"
                             "received: saved\n"
                             "request=find_endp label=192.0.2.1:25\n"
                             "dummy: dummy=\n"
                             "ack: dummy=\n"
                             "request=save_dest ttl=30 label=example.com property=dp0 "
                             "label=192.0.2.1:25\n"
                             "request=find_dest label=example.com\n"
                             "dummy: dummy=\n"
                             "ack: dummy=\n"
                             "request=find_endp label=192.0.2.9:25\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

// A good status alone does not make a find succeed. When the connection closes before the
// descriptor comes, the client repeats the whole request on a new connection.
TEST_F(connkeep_clnt_test, found_without_a_descriptor_is_a_failed_exchange) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, {{"status", "0"}, {"property", "ep1"}});
        // Reading the client's dummy first puts the close at the point where the client waits for
        // the descriptor.
        attr_peer_read0(fp);
        vstream_fclose(fp); // the descriptor never comes
        fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, {{"status", "0"}, {"property", "ep2"}});
        hand_out(fp, "second");
        attr_peer_read0(fp);
    });
    int fd = connkeep_find_endp(cache, "192.0.2.1:25", endp_prop);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "second");
    // The retry's property replaces "ep1" from the failed exchange.
    EXPECT_STREQ(vstring_str(endp_prop), "ep2");
    close(fd);
    connkeep_free(cache);
    cache = nullptr;
    // The first connection's dummy was read without being recorded, so one dummy and one ack
    // appear for two requests.
    EXPECT_EQ(peer.finish(), "request=find_endp label=192.0.2.1:25\n"
                             "request=find_endp label=192.0.2.1:25\n"
                             "dummy: dummy=\nack: dummy=\n");
}

TEST_F(connkeep_clnt_test, two_failed_exchanges_disable_caching) {
    // A service that answers nonsense, then is gone.
    peer_process peer(listen_fd, [](int fd) {
        // Two rounds: the first try and its one retry.
        for (int conn = 0; conn < 2; conn++) {
            VSTREAM *fp = peer_accept(fd);
            peer_say(attr_list_text(attr_peer_read0(fp)));
            // The unexpected "extra" attribute spoils a reply that is otherwise a good find
            // result.
            attr_peer_write0(fp, {{"status", "0"}, {"property", "p"}, {"extra", "1"}});
            vstream_fclose(fp);
        }
    });
    EXPECT_EQ(connkeep_find_endp(cache, "192.0.2.1:25", endp_prop), -1);
    EXPECT_EQ(warnings("disabling connection caching"), 1);
    EXPECT_EQ(peer.finish(), "request=find_endp label=192.0.2.1:25\n"
                             "request=find_endp label=192.0.2.1:25\n");
    // With the socket gone, an attempt to connect would log a warning. The empty log at the end
    // therefore shows that none was made.
    unlink("private/connkeep");
    log_capture_clear();

    // Off for good: nothing is connected, descriptors are still closed.
    EXPECT_EQ(connkeep_find_endp(cache, "192.0.2.1:25", endp_prop), -1);
    EXPECT_EQ(connkeep_find_dest(cache, "example.com", dest_prop, endp_prop), -1);
    connkeep_save_dest(cache, 30, "example.com", "dp", "192.0.2.1:25");
    // A spare copy of standard input, which the save may close without harm to the original.
    int fd = dup(0);
    connkeep_save_endp(cache, 30, "192.0.2.1:25", "ep", fd);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(logged_texts().empty()) << logged_with_levels();
}

TEST_F(connkeep_clnt_test, an_unreachable_service_disables_caching) {
    close(listen_fd);
    unlink("private/connkeep");
    int fd = dup(0);
    connkeep_save_endp(cache, 30, "192.0.2.1:25", "ep", fd);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(warnings("disabling connection caching"), 1) << logged_with_levels();
    // One connect warning for each of the two tries, against a single warning that caching is
    // disabled.
    EXPECT_EQ(warnings("connect to private/connkeep: No such file or directory"), 2);
}

TEST_F(connkeep_clnt_test, slow_descriptor_wait_is_bounded_by_the_protocol_timeout) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        // The first connection stays open beside the second, so the client meets silence and not
        // an end of file on both.
        VSTREAM *second = nullptr;
        attr_peer_read0(fp);
        attr_peer_write0(fp, {{"status", "0"}, {"property", "ep"}, {"property", "dp"}});
        attr_peer_read0(fp);
        second = peer_accept(fd);
        attr_peer_read0(second);
        attr_peer_write0(second, {{"status", "0"}, {"property", "ep"}, {"property", "dp"}});
        attr_peer_read0(second);
        peer_say("silent twice");
        // Keeps the process, and with it both connections, alive until peer.stop() ends it.
        pause();
    });
    time_t start = time(nullptr);
    EXPECT_EQ(connkeep_find_dest(cache, "example.com", dest_prop, endp_prop), -1);
    // The limit covers both tries together.
    EXPECT_LE(time(nullptr) - start, 4);
    EXPECT_EQ(warnings("disabling connection caching"), 1);
    peer.stop();
    EXPECT_EQ(peer.finish(), "silent twice\n");
}

// The client refuses a ttl of 0, which the in-memory cache accepts. No service is needed, as the
// check comes before any exchange.
TEST(connkeep_clnt_death, ttl_must_be_positive) {
    log_capture_start(log_echo::text);
    CONNKEEP *cache = connkeep_clnt_create("connkeep", 1, 5, 1000);
    EXPECT_DEATH(connkeep_save_endp(cache, 0, "a", "p", dup(0)),
                 "connkeep_clnt_save_endp: bad endp_ttl: 0");
    EXPECT_DEATH(connkeep_save_dest(cache, -1, "d", "p", "a"),
                 "connkeep_clnt_save_dest: bad dest_ttl: -1");
    connkeep_free(cache);
}

} // namespace
