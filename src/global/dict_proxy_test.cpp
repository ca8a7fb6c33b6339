// dict_proxy_test.cpp - proxy tables against scripted tablegate and
// tablewrite services on real endpoints in a temporary queue tree.
//
// The connections to the services are shared by the whole process, so
// tests that need a fresh process state (another current directory, the
// read-write service) or that end the process run the client in a child.
#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "dict.h"
#include "dict_proxy.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "maps.h"
#include "temp_queue_tree.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using script = std::vector<std::vector<attr_list>>; // replies, per connection

// Serves the connections of the script in turn, saying each request as
// "<connection>: <request>", then keeps the last one open.
void proxy_service(int fd, const script &connections) {
    // The count starts at 1 with the first accepted connection, so a transcript line that begins
    // with "2:" proves that the client connected a second time.
    int conn = 0;
    for (const auto &replies : connections) {
        VSTREAM *fp = peer_accept(fd);
        conn += 1;
        // Replies pair with requests by position alone. The script {open_ok(), answer(0, "found")}
        // answers the first request as an open and the second as a lookup, whatever the client
        // really asked, so a test has to compare the transcript as well.
        for (const attr_list &reply : replies) {
            peer_say(std::to_string(conn) + ": " + attr_list_text(attr_peer_read0(fp)));
            attr_peer_write0(fp, reply);
        }
        // This compares addresses, not contents, so two connections with equal replies are still
        // told apart. It needs the loop to bind by reference; a copy would never match.
        if (&replies != &connections.back())
            vstream_fclose(fp);
    }
    // Exiting here would close the last connection while the client may still hold it. The peer
    // therefore waits until transcript() stops it.
    pause();
}

// The flags in the reply tell the client how the server's table matches keys, and they end up in
// the flags of the opened DICT.
attr_list open_ok(int server_flags = DICT_FLAG_FIXED) {
    return {{"status", "0"}, {"flags", std::to_string(server_flags)}};
}

// Reply to a lookup. The value is sent even with a failure status, because a reply that lacks an
// expected attribute counts as malformed and makes the client repeat the request. Updates and
// deletes are answered with a status alone.
attr_list answer(int status, const std::string &value = "") {
    return {{"status", std::to_string(status)}, {"value", value}};
}

class dict_proxy_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    // Listener that a test hands to its peer. A negative value means there is none, which
    // refusals_end_the_process uses to see that the next case needs a new one.
    int gate_fd = -1;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        var_tablegate_service = const_cast<char *>("tablegate");
        var_tablewrite_service = const_cast<char *>("tablewrite");
        var_ipc_idle_limit = 5;
        var_ipc_ttl_limit = 1000;
        // Requests are repeated without a wait; some tests here go through two failed attempts in
        // a single call.
        clnt_stream_retry_pause(0);
        // The path is relative, so the current directory must be the queue tree. Listening before
        // any peer or client starts lets an early connection wait in the backlog instead of being
        // refused.
        gate_fd = stream_listen("private/tablegate", 10, BLOCKING);
        ASSERT_GE(gate_fd, 0);
    }

    static std::string transcript(peer_process &peer) {
        // The peer ends its script in pause() and would not finish by itself, so the stop has to
        // come first. Call this after the last request.
        peer.stop();
        return peer.finish();
    }

    // Runs body in a child process; its assertions count through the
    // child's exit status.
    static child_result in_child(const std::function<void()> &body) {
        return run_in_child([&] {
            body();
            // _exit() does not flush stdio buffers, so without this the text of failed assertions
            // would be lost.
            fflush(stdout);
            // Tests of fatal errors expect exit status 1 too, so they also compare the error
            // output to tell the two apart.
            if (::testing::Test::HasFailure())
                _exit(1);
        });
    }
};

TEST_F(dict_proxy_test, no_proxy_flag_opens_the_table_itself) {
    write_settled_file("aliases", "alpha beta\n");
    // No peer runs in this test, so a request to the service would get no answer. The type and the
    // value both have to come from the local file.
    DICT *dict =
        dict_proxy_open(("texthash:" + tree.path("aliases")).c_str(), O_RDONLY, DICT_FLAG_NO_PROXY);
    EXPECT_STREQ(dict->type, "texthash");
    EXPECT_STREQ(dict->lookup(dict, "alpha"), "beta");
    dict->close(dict);
}

TEST_F(dict_proxy_test, access_mode_chooses_the_service) {
    int write_fd = stream_listen("private/tablewrite", 10, BLOCKING);
    peer_process gate(gate_fd, [](int fd) { proxy_service(fd, {{open_ok()}}); });
    peer_process writer(write_fd, [](int fd) { proxy_service(fd, {{open_ok()}}); });
    child_result r = in_child([] {
        DICT *ro = dict_proxy_open("texthash:/etc/ro", O_RDONLY, 0);
        // O_CREAT is added to show that the service is chosen by the access mode alone: O_RDWR |
        // O_CREAT still goes to tablewrite.
        DICT *rw = dict_proxy_open("texthash:/etc/rw", O_RDWR | O_CREAT, 0);
        EXPECT_STREQ(ro->type, "proxy");
        EXPECT_STREQ(rw->name, "texthash:/etc/rw");
        // The client refuses this mode itself: neither transcript below has a request for /etc/wo.
        dict_proxy_open("texthash:/etc/wo", O_WRONLY, 0);
    });
    EXPECT_TRUE(r.exited_with(1)) << r.out << r.err;
    EXPECT_EQ(r.err, "fatal: texthash:/etc/wo: proxy map open requires O_RDONLY or O_RDWR mode\n");
    EXPECT_EQ(transcript(gate), "1: request=open table=texthash:/etc/ro flags=0\n");
    EXPECT_EQ(transcript(writer), "1: request=open table=texthash:/etc/rw flags=0\n");
}

TEST_F(dict_proxy_test, commands_outside_the_queue_directory_use_the_absolute_endpoint) {
    int write_fd = stream_listen("private/tablewrite", 10, BLOCKING);
    peer_process writer(write_fd, [](int fd) {
        proxy_service(fd, {{open_ok(), answer(0, "found")}});
    });
    temp_dir elsewhere;
    child_result r = in_child([&] {
        // From here the relative name private/tablewrite leads nowhere. A failed ASSERT only
        // returns from this lambda, and in_child() then turns it into exit status 1.
        ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
        DICT *dict = dict_proxy_open("texthash:/etc/x", O_RDWR, 0);
        EXPECT_STREQ(dict->lookup(dict, "k"), "found");
    });
    EXPECT_TRUE(r.exited_with(0)) << r.out << r.err;
    EXPECT_EQ(transcript(writer), "1: request=open table=texthash:/etc/x flags=0\n"
                                  "1: request=lookup table=texthash:/etc/x flags=0 key=k\n");
}

TEST_F(dict_proxy_test, tables_share_one_connection_and_send_their_flags) {
    peer_process gate(gate_fd, [](int fd) {
        // Both opens and all three lookups are served by one connection; the peer accepts no
        // second one.
        proxy_service(fd, {{open_ok(DICT_FLAG_PATTERN), open_ok(DICT_FLAG_FIXED), answer(0, "v1"),
                            answer(1), answer(0, "v2")}});
    });
    // The four bits travel differently: TRY1NULL goes with the open and the requests, LOCK and
    // FOLD_FIX only with the requests, and FIXED with neither.
    int flags = DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX | DICT_FLAG_TRY1NULL | DICT_FLAG_FIXED;
    DICT *a = dict_proxy_open("pcre:/etc/a", O_RDONLY, flags);
    DICT *b = dict_proxy_open("texthash:/etc/b", O_RDONLY, DICT_FLAG_SECRET);
    // The client asked for FIXED but the server reported PATTERN, so the server's bit replaces the
    // client's while LOCK, FOLD_FIX and TRY1NULL stay.
    EXPECT_EQ(a->flags, (flags & ~DICT_FLAG_FIXED) | DICT_FLAG_PATTERN) << "the server's matching";
    EXPECT_EQ(b->flags, DICT_FLAG_SECRET | DICT_FLAG_FIXED);
    EXPECT_STREQ(a->lookup(a, "k"), "v1");
    // Status 1 means not found: a null result with no error set.
    EXPECT_EQ(b->lookup(b, "k"), nullptr);
    EXPECT_EQ(b->error, DICT_ERR_NONE);
    a->close(a);
    EXPECT_STREQ(b->lookup(b, "k"), "v2") << "closing a table keeps the connection";
    b->close(b);
    // Instance bits with "open"; request bits too with every request.
    const std::string a_open = std::to_string(DICT_FLAG_TRY1NULL);
    const std::string a_rqst =
        std::to_string(DICT_FLAG_TRY1NULL | DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
    const std::string secret = std::to_string(DICT_FLAG_SECRET);
    EXPECT_EQ(transcript(gate),
              "1: request=open table=pcre:/etc/a flags=" + a_open + "\n" +
                  "1: request=open table=texthash:/etc/b flags=" + secret + "\n" +
                  "1: request=lookup table=pcre:/etc/a flags=" + a_rqst + " key=k\n" +
                  "1: request=lookup table=texthash:/etc/b flags=" + secret + " key=k\n" +
                  "1: request=lookup table=texthash:/etc/b flags=" + secret + " key=k\n");
}

TEST_F(dict_proxy_test, reply_statuses_of_every_request) {
    peer_process gate(gate_fd, [](int fd) {
        proxy_service(fd, {{{{"status", "7"}, {"flags", "0"}},
                            {{"status", "1"}, {"flags", "0"}},
                            open_ok(),
                            answer(1),
                            answer(2),
                            answer(7),
                            answer(0, "again"),
                            {{"status", "0"}},
                            {{"status", "1"}},
                            {{"status", "2"}},
                            {{"status", "0"}, {"key", "k1"}, {"value", "v1"}},
                            {{"status", "1"}, {"key", ""}, {"value", ""}},
                            {{"status", "2"}, {"key", ""}, {"value", ""}}}});
    });
    // This single call uses up the first three replies: statuses 7 and 1 each give a warning and a
    // repeat, then open_ok() ends the loop.
    DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>(
                  {"tablegate open failed for table \"texthash:/etc/t\": unexpected status 7",
                   "tablegate open failed for table \"texthash:/etc/t\": unexpected status 1"}));
    // The open's two warnings are dropped so that the checks below see only those of the lookups.
    log_capture_clear();
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    // Status 2 also gives a null result, so only dict->error tells a temporary failure from a
    // missing key. It is not logged by the client.
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
    // Two replies are used here: status 7 is logged and the request repeated, then "again"
    // arrives. The error left by the previous lookup must be reset.
    EXPECT_STREQ(dict->lookup(dict, "k"), "again");
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>({"tablegate lookup failed for table \"texthash:/etc/t\" "
                                        "key \"k\": unexpected reply status 7"}));
    // The table was opened with O_RDONLY, yet the update is still sent; the client leaves the
    // decision to the service. Statuses 0, 1 and 2 map to success, fail and error.
    EXPECT_EQ(dict->update(dict, "k", "v"), DICT_STAT_SUCCESS);
    EXPECT_EQ(dict->del(dict, "k"), DICT_STAT_FAIL);
    EXPECT_EQ(dict->update(dict, "k", "v"), DICT_STAT_ERROR);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    // Both start out non-null, so the null checks below prove that a failed sequence call clears
    // them.
    const char *key = "x", *value = "x";
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_SUCCESS);
    EXPECT_STREQ(key, "k1");
    EXPECT_STREQ(value, "v1");
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_NEXT, &key, &value), DICT_STAT_FAIL);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_NEXT, &key, &value), DICT_STAT_ERROR);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    dict->close(dict);
    std::string text = transcript(gate);
    EXPECT_NE(text.find("1: request=update table=texthash:/etc/t flags=0 key=k value=v\n"
                        "1: request=delete table=texthash:/etc/t flags=0 key=k\n"),
              std::string::npos)
        << text;
    // Function 0 is DICT_SEQ_FUN_FIRST and 1 is DICT_SEQ_FUN_NEXT.
    EXPECT_NE(text.find("1: request=sequence table=texthash:/etc/t flags=0 function=0\n"
                        "1: request=sequence table=texthash:/etc/t flags=0 function=1\n"),
              std::string::npos)
        << text;
}

TEST_F(dict_proxy_test, refusals_end_the_process) {
    // Each case pairs a server script with the client request that must die on its last reply, and
    // with the exact message expected.
    struct {
        script replies;
        std::function<void()> request;
        const char *fatal;
    } cases[] = {
        {.replies = {{{{"status", "4"}, {"flags", "0"}}}},
         .request = [] { dict_proxy_open("texthash:/etc/t", O_RDONLY, 0); },
         .fatal = "tablegate service is not configured for table \"texthash:/etc/t\""},
        {.replies = {{{{"status", "3"}, {"flags", "0"}}}},
         .request = [] { dict_proxy_open("texthash:/etc/t", O_RDONLY, 0); },
         .fatal = "tablegate open failed for table \"texthash:/etc/t\": invalid request"},
        {.replies = {{open_ok(), answer(3)}},
         .request =
             [] {
                 DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
                 dict->lookup(dict, "k");
             },
         .fatal = "tablegate lookup failed for table \"texthash:/etc/t\" key \"k\": invalid "
                  "request"},
        {.replies = {{open_ok(), answer(4)}},
         .request =
             [] {
                 DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
                 dict->lookup(dict, "k");
             },
         .fatal = "tablegate service is not configured for table \"texthash:/etc/t\""},
        {.replies = {{open_ok(), {{"status", "4"}}}},
         .request =
             [] {
                 DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
                 // Status 4 is worded differently for changes: it reports missing update access,
                 // where an open or lookup reports a service that is not configured.
                 dict->del(dict, "k");
             },
         .fatal = "tablegate update access is not configured for table \"texthash:/etc/t\""},
        {.replies = {{open_ok(), {{"status", "3"}, {"key", ""}, {"value", ""}}}},
         .request =
             [] {
                 DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
                 // Nothing reads these afterwards, as status 3 ends the process inside the call.
                 const char *key, *value;
                 dict->sequence(dict, DICT_SEQ_FUN_FIRST, &key, &value);
             },
         .fatal = "tablegate sequence failed for table \"texthash:/etc/t\" function 0: invalid "
                  "request"},
        {.replies = {{open_ok(), {{"status", "3"}}}},
         .request =
             [] {
                 DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
                 dict->update(dict, "k", "v");
             },
         .fatal = "tablegate update failed for table \"texthash:/etc/t\" key \"k\": invalid "
                  "request"},
    };

    for (auto &c : cases) {
        // A listener per case: the child's connection is to this case's peer.
        if (gate_fd < 0) {
            unlink("private/tablegate");
            gate_fd = stream_listen("private/tablegate", 10, BLOCKING);
        }
        // The first case uses the listener from SetUp(). Marking gate_fd as used makes each later
        // case create its own.
        int fd = gate_fd;
        gate_fd = -1;
        peer_process gate(fd, [&](int listen_fd) { proxy_service(listen_fd, c.replies); });
        child_result r = in_child(c.request);
        EXPECT_TRUE(r.exited_with(1)) << r.out;
        EXPECT_EQ(r.err, std::string("fatal: ") + c.fatal + "\n");
    }
}

TEST_F(dict_proxy_test, malformed_replies_reconnect_and_repeat) {
    peer_process gate(gate_fd, [](int fd) {
        // The first lookup reply has an attribute too many and the second lacks its value. Each
        // costs the client its connection, so the good reply is scripted on the third.
        proxy_service(fd, {{open_ok(), {{"status", "0"}, {"value", "v"}, {"extra", "1"}}},
                           {{{"status", "0"}}},
                           {answer(0, "good")}});
    });
    DICT *dict = dict_proxy_open("texthash:/etc/t", O_RDONLY, 0);
    EXPECT_STREQ(dict->lookup(dict, "k"), "good");
    dict->close(dict);
    // Only the first failure passes silently.
    std::vector<std::string> warnings = logged_texts(MSG_WARN);
    // Two attempts fail but one warning is logged. It ends in "Success" because a malformed reply
    // is not a system error and errno is zero.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "dict_proxy_lookup: service private/tablegate socket: Success"),
              1)
        << logged_with_levels();
    // The open is not repeated on connections 2 and 3: every request names its table and flags, so
    // a new connection can serve it at once.
    EXPECT_EQ(transcript(gate), "1: request=open table=texthash:/etc/t flags=0\n"
                                "1: request=lookup table=texthash:/etc/t flags=0 key=k\n"
                                "2: request=lookup table=texthash:/etc/t flags=0 key=k\n"
                                "3: request=lookup table=texthash:/etc/t flags=0 key=k\n");
}

TEST_F(dict_proxy_test, secret_values_stay_out_of_verbose_logs) {
    peer_process gate(gate_fd, [](int fd) {
        proxy_service(fd, {{open_ok(), answer(0, "hunter2"), {{"status", "0"}}}});
    });
    mail_dict_init();
    // Without verbose logging the search for "hunter" below would find nothing even if values were
    // not masked.
    msg_verbose = 1;
    MAPS *maps =
        maps_create("smtp_sasl_password_maps", "proxy:texthash:/etc/sasl", DICT_FLAG_SECRET);
    EXPECT_STREQ(maps_find(maps, "relay.example.com", 0), "hunter2");
    // Fetches the table that maps_create() registered, so the update runs with the same secret
    // flag and covers a value being sent, not just one received.
    DICT *dict = dict_handle(maps->argv->argv[0]);
    EXPECT_EQ(dict->update(dict, "relay.example.com", "hunter3"), DICT_STAT_SUCCESS);
    msg_verbose = 0;
    maps_free(maps);
    std::string logs = logged_with_levels();
    // The common prefix catches both the looked-up "hunter2" and the updated "hunter3". The
    // "(secret)" checks that follow show that the lines were logged, only with the value masked.
    EXPECT_EQ(logs.find("hunter"), std::string::npos) << logs;
    EXPECT_NE(logs.find("key=relay.example.com -> status=0 result=(secret)"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("relay.example.com = (secret)"), std::string::npos) << logs;
    EXPECT_NE(transcript(gate).find("request=open table=texthash:/etc/sasl flags=" +
                                    std::to_string(DICT_FLAG_SECRET) + "\n"),
              std::string::npos);
}

} // namespace
