// resolve_clnt_test.cpp - the rewrite and resolve clients against a
// scripted rewriting service on private/rewrite in a temporary queue tree,
// with the clients' clock stepped by the test.
#include "attr_peer.h"
#include "clnt_stream.h"
#include "clnt_stream_private.h"
#include "fake_clock.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "rewrite_clnt_private.h"
#include "scoped.h"
#include "temp_queue_tree.h"
#include "tok822.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

// A rewrite reply.
attr_list rewritten(const std::string &addr, const std::string &status = "0") {
    // The status comes first, as the server's own flags. Anything but "0" makes the client drop
    // the connection after reading the answer.
    return {{"flags", status}, {"address", addr}};
}

// A resolve reply.
attr_list resolved(const std::string &transport, const std::string &nexthop,
                   const std::string &rcpt, const std::string &flags,
                   const std::string &status = "0") {
    // Keeps the order in which the client scans: status, the three strings, then the flags of the
    // answer under the same name. The status is the last parameter only so that it can default to
    // "0".
    return {{"flags", status},
            {"transport", transport},
            {"nexthop", nexthop},
            {"recipient", rcpt},
            {"flags", flags}};
}

// A peer that serves one connection: each request is logged and answered
// with the next reply; then it waits for the client to go away.
std::function<void(int)> serve(std::vector<attr_list> replies) {
    // Captures the replies by value, because the returned function runs after the parameter has
    // gone out of scope.
    return [replies](int fd) {
        VSTREAM *fp = peer_accept(fd);
        for (const attr_list &reply : replies) {
            // What is said here is what peer.finish() returns, so each test can compare the exact
            // requests that reached the service. A request answered from memory leaves no line.
            peer_say(attr_list_text(attr_peer_read0(fp)));
            attr_peer_write0(fp, reply);
        }
        // Keeps the connection open after the last reply. Returning at once would close it, and
        // the client's next request would meet a hang-up instead of the state under test.
        attr_peer_read0(fp);
    };
}

// Runs each test against a peer process on a real socket. The clients keep their last answer and
// their connection in process-wide state that outlives a test, so SetUp expires the one and drops
// the other before the socket is made. A test then sees only requests caused by its own calls.
class rewrite_clnt_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int listen_fd = -1;
    RESOLVE_REPLY reply{};
    REWRITE_CLNT_CLOCK_FN saved_clock = nullptr;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        var_rewrite_service = const_cast<char *>("rewrite");
        var_ipc_idle_limit = 5;
        var_ipc_ttl_limit = 1000;
        // With no pause, the tests that force retries do not wait in real time.
        clnt_stream_retry_pause(0);
        // Whatever an earlier test left in the memory has expired, and
        // its connection is gone.
        fake_clock_advance(1000);
        // Kept so that TearDown can put the former clock back. Expiry then depends on
        // fake_clock_advance alone, not on how fast the test runs.
        saved_clock = rewrite_clnt_clock(fake_clock_now);
        if (rewrite_clnt_stream != nullptr)
            clnt_stream_recover(rewrite_clnt_stream);
        // Listening starts before any peer is created, so a client can connect even if the peer
        // has not reached its accept yet.
        listen_fd = stream_listen("private/rewrite", 10, BLOCKING);
        ASSERT_GE(listen_fd, 0);
        resolve_clnt_init(&reply);
    }

    void TearDown() override {
        resolve_clnt_free(&reply);
        if (rewrite_clnt_stream != nullptr)
            clnt_stream_recover(rewrite_clnt_stream);
        rewrite_clnt_clock(saved_clock);
    }

    // Counts by prefix because the rest of the message depends on the error. rfind with position 0
    // can match only at the start of the text, and each match adds 1.
    int warnings_starting(const std::string &prefix) {
        int count = 0;
        for (const std::string &text : logged_texts(MSG_WARN))
            count += text.rfind(prefix, 0) == 0;
        return count;
    }
};

// Five calls cause four requests. The second call, at 29 seconds, is answered from memory.
// Changing the address and then the rule each misses, so both are part of the key. The last answer
// is stored at 29 and is out of date at 59, when the clock has moved by exactly 30.
TEST_F(rewrite_clnt_test, rewrite_is_remembered_for_30_seconds) {
    peer_process peer(listen_fd,
                      serve({rewritten("u@example.com"), rewritten("u@other.example"),
                             rewritten("u@remote.example"), rewritten("u@later.example")}));
    vstring_ptr result(vstring_alloc(10));
    EXPECT_STREQ(vstring_str(rewrite_clnt("local", "u", result.get())), "u@example.com");
    fake_clock_advance(29);
    EXPECT_STREQ(vstring_str(rewrite_clnt("local", "u", result.get())), "u@example.com");
    EXPECT_STREQ(vstring_str(rewrite_clnt("local", "v", result.get())), "u@other.example");
    EXPECT_STREQ(vstring_str(rewrite_clnt("remote", "v", result.get())), "u@remote.example");
    fake_clock_advance(30);
    EXPECT_STREQ(vstring_str(rewrite_clnt("remote", "v", result.get())), "u@later.example");
    // The client still holds its connection, so the peer is waiting in its last read. It has to be
    // stopped before its output can be collected.
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=rewrite rule=local address=u\n"
                             "request=rewrite rule=local address=v\n"
                             "request=rewrite rule=remote address=v\n"
                             "request=rewrite rule=remote address=v\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(rewrite_clnt_test, internal_form_is_quoted_on_the_wire) {
    peer_process peer(listen_fd, serve({rewritten("\"a b\"@example.com")}));
    vstring_ptr result(vstring_alloc(10));
    // The caller passes and receives the unquoted form. The quotes appear only in the request,
    // checked below, and in the scripted reply.
    EXPECT_STREQ(vstring_str(rewrite_clnt_internal("local", "a b", result.get())),
                 "a b@example.com");
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=rewrite rule=local address=\"a b\"\n");
}

TEST_F(rewrite_clnt_test, resolve_memory_keys_on_request_sender_and_address) {
    // Five replies serve six calls, since only the second query repeats request, sender and
    // address.
    peer_process peer(listen_fd, serve({
                                     resolved("smtp", "example.com", "u@example.com", "4096"),
                                     resolved("smtp", "example.com", "u@example.com", "4096"),
                                     resolved("smtp", "probe", "u@example.com", "4096"),
                                     resolved("local", "here", "", "256"),
                                     resolved("local", "here", "", "256"),
                                 }));
    resolve_clnt_query_from("s@x", "u@example.com", &reply);
    resolve_clnt_query_from("s@x", "u@example.com", &reply);
    // Same address as before but another sender, so the service must be asked.
    resolve_clnt_query_from("t@x", "u@example.com", &reply);
    // Sender and address now match the remembered query and only the request name differs. The
    // nexthop "probe" proves that the answer came from the service.
    resolve_clnt_verify_from("t@x", "u@example.com", &reply);
    EXPECT_STREQ(vstring_str(reply.nexthop), "probe");
    EXPECT_EQ(reply.flags, RESOLVE_CLASS_DEFAULT);
    // The empty address always goes to the service, and its empty
    // recipient is an answer.
    resolve_clnt_query_from("", "", &reply);
    // Repeats the previous call exactly. Any other address would be a hit here, yet the expected
    // output lists two empty requests.
    resolve_clnt_query_from("", "", &reply);
    EXPECT_STREQ(vstring_str(reply.transport), "local");
    EXPECT_STREQ(vstring_str(reply.recipient), "");
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=resolve sender=s@x address=u@example.com\n"
                             "request=resolve sender=t@x address=u@example.com\n"
                             "request=verify sender=t@x address=u@example.com\n"
                             "request=resolve sender= address=\n"
                             "request=resolve sender= address=\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(rewrite_clnt_test, resolve_memory_expires_after_30_seconds) {
    peer_process peer(listen_fd, serve({resolved("smtp", "a", "u@a", "4096"),
                                        resolved("smtp", "b", "u@a", "4096")}));
    resolve_clnt_query_from("", "u@a", &reply);
    // At 29 seconds the answer is still served from memory. That hit does not extend its life: one
    // more second reaches 30, counted from when it was stored, and the service is asked again.
    fake_clock_advance(29);
    resolve_clnt_query_from("", "u@a", &reply);
    EXPECT_STREQ(vstring_str(reply.nexthop), "a");
    fake_clock_advance(1);
    resolve_clnt_query_from("", "u@a", &reply);
    EXPECT_STREQ(vstring_str(reply.nexthop), "b");
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=resolve sender= address=u@a\n"
                             "request=resolve sender= address=u@a\n");
}

TEST_F(rewrite_clnt_test, incomplete_or_padded_replies_are_asked_again) {
    // Three bad replies on three connections, then a good one on the fourth. Only the last request
    // is reported, so the expected output has a single line although four were sent.
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        attr_peer_read0(fp);
        // No second "flags".
        attr_peer_write0(
            fp, {{"flags", "0"}, {"transport", "smtp"}, {"nexthop", "x"}, {"recipient", "u@x"}});
        vstream_fclose(fp);
        fp = peer_accept(fd);
        attr_peer_read0(fp);
        // An attribute too many, inside the list and after its end.
        attr_peer_write0(fp, {{"flags", "0"},
                              {"transport", "smtp"},
                              {"nexthop", "x"},
                              {"recipient", "u@x"},
                              {"extra", "1"},
                              {"flags", "0"}});
        vstream_fclose(fp);
        fp = peer_accept(fd);
        attr_peer_read0(fp);
        // All five expected attributes are present and in order. Only a check on what follows them
        // can turn this reply down.
        attr_peer_write0(fp, {{"flags", "0"},
                              {"transport", "smtp"},
                              {"nexthop", "x"},
                              {"recipient", "u@x"},
                              {"flags", "0"},
                              {"extra", "1"}});
        vstream_fclose(fp);
        fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, resolved("smtp", "good", "u@x", "0"));
        attr_peer_read0(fp);
    });
    resolve_clnt_query_from("", "u@x", &reply);
    EXPECT_STREQ(vstring_str(reply.nexthop), "good");
    // Three exchanges fail but two warnings are expected, because the first failure of a call is
    // not logged.
    EXPECT_EQ(warnings_starting("problem talking to service rewrite: "), 2) << logged_with_levels();
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=resolve sender= address=u@x\n");
}

TEST_F(rewrite_clnt_test, a_service_that_hangs_up_is_asked_again_quietly_once) {
    peer_process peer(listen_fd, [](int fd) {
        // Each round reads the request before closing, so the client fails while waiting for the
        // answer rather than while connecting.
        for (int drop = 0; drop < 2; drop++) {
            VSTREAM *fp = peer_accept(fd);
            attr_peer_read0(fp);
            vstream_fclose(fp); // no answer
        }
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, rewritten("second@x"));
        attr_peer_read0(fp);
    });
    vstring_ptr result(vstring_alloc(10));
    EXPECT_STREQ(vstring_str(rewrite_clnt("local", "second", result.get())), "second@x");
    // Of the two hang-ups, the first passes silently.
    EXPECT_EQ(warnings_starting("problem talking to service rewrite: "), 1) << logged_with_levels();
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=rewrite rule=local address=second\n");
}

TEST_F(rewrite_clnt_test, null_transport_is_asked_again_unless_failed) {
    // The first query uses up three replies over three connections. The second query then shares
    // the third connection.
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, resolved("", "", "u@x", "0"));
        fp = peer_accept(fd); // the client starts afresh
        peer_say(attr_list_text(attr_peer_read0(fp)));
        // The transport is filled in this time, so the empty recipient alone causes the retry. It
        // is refused because the address asked about is not empty.
        attr_peer_write0(fp, resolved("smtp", "x", "", "0"));
        fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, resolved("smtp", "x", "u@x", "0"));
        // A configuration error on the service side is an answer.
        peer_say(attr_list_text(attr_peer_read0(fp)));
        // The flags value 8 is what the test expects as RESOLVE_FLAG_FAIL. It ends the loop before
        // the empty fields are looked at, so there is neither a warning nor a new connection.
        attr_peer_write0(fp, resolved("", "", "", "8"));
        attr_peer_read0(fp);
    });
    resolve_clnt_query_from("", "u@x", &reply);
    EXPECT_STREQ(vstring_str(reply.recipient), "u@x");
    resolve_clnt_query_from("", "v@x", &reply);
    EXPECT_EQ(reply.flags, RESOLVE_FLAG_FAIL);
    // The whole list is compared, which also shows that empty results are not reported as trouble
    // talking to the service.
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{"resolve_clnt: null transport result for: <u@x>",
                                        "resolve_clnt: null recipient result for: <u@x>"}));
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=resolve sender= address=u@x\n"
                             "request=resolve sender= address=u@x\n"
                             "request=resolve sender= address=u@x\n"
                             "request=resolve sender= address=v@x\n");
}

TEST_F(rewrite_clnt_test, server_status_drops_the_connection_but_the_answer_stands) {
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        // A status of "1" with a complete answer: the client must return u@x and still close the
        // connection.
        attr_peer_write0(fp, rewritten("u@x", "1"));
        // Reads the end of the stream rather than a request, which gives the "(eof)" line below.
        // Accepting again only after that proves the client closed the first connection before
        // asking about v.
        peer_say(attr_list_text(attr_peer_read0(fp))); // the client hangs up
        fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, rewritten("v@x"));
        attr_peer_read0(fp);
    });
    vstring_ptr result(vstring_alloc(10));
    EXPECT_STREQ(vstring_str(rewrite_clnt("local", "u", result.get())), "u@x");
    EXPECT_STREQ(vstring_str(rewrite_clnt("local", "v", result.get())), "v@x");
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=rewrite rule=local address=u\n"
                             "(eof)\n"
                             "request=rewrite rule=local address=v\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(rewrite_clnt_test, tok822_rewrite_replaces_the_address_tokens) {
    peer_process peer(listen_fd, serve({rewritten("\"a b\"@example.com")}));
    // The tree owns its tokens, including the address found below, and frees them when the test
    // ends.
    std::unique_ptr<TOK822, free_with<tok822_free_tree>> tree(
        tok822_parse_limit("Name <\"a b\">", 0));
    TOK822 *addr = tok822_find_type(tree.get(), TOK822_T_ADDRESS);
    ASSERT_NE(addr, nullptr);
    // Rewrites inside the tree, so the externalized text keeps "Name" and the angle brackets and
    // only the address between them changes. The request carries the address in its quoted form.
    tok822_rewrite(addr, "local");
    vstring_ptr out(vstring_alloc(10));
    tok822_externalize(out.get(), tree.get(), TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    EXPECT_STREQ(vstring_str(out.get()), "Name <\"a b\"@example.com>");
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=rewrite rule=local address=\"a b\"\n");
}

TEST_F(rewrite_clnt_test, results_must_not_clobber_input) {
    // EXPECT_DEATH matches what the dying child writes to standard error, so the panic text has to
    // be echoed there.
    log_capture_start(log_echo::text);
    vstring_ptr buf(vstring_alloc(10));
    vstring_strcpy(buf.get(), "u@x");
    // The same buffer is both input and result. No peer is running, so the check has to fire
    // before the client waits for an answer.
    EXPECT_DEATH(rewrite_clnt("local", vstring_str(buf.get()), buf.get()),
                 "rewrite_clnt: result clobbers input");
    // The resolve client compares the address with the start of the recipient buffer, so that is
    // the buffer to pass in.
    vstring_strcpy(reply.recipient, "u@x");
    EXPECT_DEATH(resolve_clnt_query_from("", vstring_str(reply.recipient), &reply),
                 "resolve_clnt: result clobbers input");
}

} // namespace
