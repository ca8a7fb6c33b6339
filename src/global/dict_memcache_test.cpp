// dict_memcache_test.cpp - memcache tables against a scripted memcache
// server on 127.0.0.1 (a forked child), for exact and for broken replies.
// The real server is exercised by the system tests.
#include "attr_peer.h"
#include "dict.h"
#include "dict_ht.h"
#include "dict_memcache.h"
#include "log_capture.h"
#include "msg.h"
#include "test_support.h"
#include "vstring.h"
#include "vstring_get.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// Drives the memcache table client through lookups, updates, deletes and refused opens, and
// compares results, error codes, warnings and the bytes sent. The fixture listens on a free
// loopback port and hands that socket to a forked child, which plays a script: one inner list per
// connection, one reply per request. The child reports each request it reads, numbered by
// connection, so a transcript shows both what was asked and whether the client reconnected. A test
// calls serve() before it sends requests, and closes the table before it takes the transcript.
const std::string CLOSE = "<close>"; // a scripted reply: drop the connection

// Replies of each connection in turn, one per request.
using mc_script = std::vector<std::vector<std::string>>;

// A listening TCP socket on 127.0.0.1 with a free port.
int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the kernel pick a free one, so parallel runs don't collide;
    // getsockname() then reads back the number that the client must use.
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), len) < 0 || listen(fd, 8) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        abort();
    *port = ntohs(sin.sin_port);
    return fd;
}

// Reads a line without its CR LF; false at end of input.
bool get_line(VSTRING *line, VSTREAM *fp) {
    if (vstring_get_nonl(line, fp) == VSTREAM_EOF)
        return false;
    // The length check comes first: an empty line has no last byte to look at.
    if (VSTRING_LEN(line) > 0 && vstring_end(line)[-1] == '\r')
        vstring_truncate(line, VSTRING_LEN(line) - 1);
    VSTRING_TERMINATE(line);
    return true;
}

// Serves the connections of the script, saying each request as
// "<connection>: <request line>[ | <data line>]"; then waits.
void mc_server(int listen_fd, const mc_script &script) {
    // Connections are served strictly one after another. A client that reconnects early waits in
    // the listen backlog until the previous connection is done.
    VSTRING *line = vstring_alloc(100);
    VSTRING *data = vstring_alloc(100);
    int conn = 0;
    for (const auto &replies : script) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            _exit(1);
        VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
        conn++;
        for (const std::string &reply : replies) {
            if (!get_line(line, fp))
                break;
            std::string said = std::to_string(conn) + ": " + vstring_str(line);
            // A set request has a second line with the value. It must be consumed here, or it
            // would be taken for the next request and use up a scripted reply.
            if (strncmp(vstring_str(line), "set ", 4) == 0) {
                get_line(data, fp);
                said += std::string(" | ") + vstring_str(data);
            }
            // Reported before the reply goes out, so a request that the client saw answered is
            // already in the transcript.
            peer_say(said);
            if (reply == CLOSE)
                break;
            vstream_fputs(reply.c_str(), fp);
            vstream_fflush(fp);
        }
        // Hold the last connection until the client closes it.
        if (&replies == &script.back())
            while (get_line(line, fp))
                peer_say(std::to_string(conn) + ": " + vstring_str(line) + " (unanswered)");
        // For a connection other than the last this comes right after its final reply, or earlier
        // if the client hung up; the next inner list needs a new connection.
        vstream_fclose(fp);
    }
    // The child stays alive after the script until transcript() or the fixture's cleanup deals
    // with it.
    pause();
}

class dict_memcache_test : public ::testing::Test {
protected:
    temp_dir dir;
    int port = 0;
    // Must stay below port: members are initialized in declaration order, and the initializer of
    // port would otherwise overwrite the number stored through the pointer.
    int listen_fd = listen_loopback(&port);
    std::unique_ptr<peer_process> peer;

    void SetUp() override { log_capture_start(log_echo::labelled, MSG_WARN); }

    void TearDown() override {
        if (listen_fd >= 0)
            close(listen_fd);
        // Verbosity is global to the process, so a test that ends while it is raised must not
        // affect the next one.
        msg_verbose = 0;
    }

    void serve(const mc_script &script) {
        // The script is captured by copy, so the callable doesn't depend on the caller's temporary
        // list.
        peer =
            std::make_unique<peer_process>(listen_fd, [script](int fd) { mc_server(fd, script); });
        // The descriptor now belongs with the peer; -1 keeps TearDown() from closing that number
        // again.
        listen_fd = -1;
    }

    std::string endpoint() const { return "inet:127.0.0.1:" + std::to_string(port); }

    // Opens a table whose definition holds settings plus the server.
    DICT *open_table(const std::string &settings, int open_flags = O_RDWR, int dict_flags = 0) {
        // The path is the same on each call, so a second open in one test replaces the definition,
        // and table_name() fits both tables in expected messages.
        std::string path = dir.file("mc.cf");
        write_settled_file(path, "memcache = " + endpoint() + "\n" + settings);
        return dict_memcache_open(path.c_str(), open_flags, dict_flags);
    }

    std::string transcript() {
        // Having played its script the server sits in pause() and doesn't exit by itself, so it is
        // stopped before its output is collected.
        peer->stop();
        return peer->finish();
    }

    std::string table_name() const { return dir.file("mc.cf"); }
};

TEST_F(dict_memcache_test, value_reply_is_returned_and_connection_kept) {
    // Both replies belong to one connection, so the second lookup must reuse it: the transcript
    // numbers both requests 1. A plain END is a miss, which gives null without an error.
    serve({{"VALUE key 0 5\r\nhello\r\nEND\r\n", "END\r\n"}});
    DICT *dict = open_table("");
    EXPECT_STREQ(dict->lookup(dict, "key"), "hello");
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(dict->lookup(dict, "other"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
    EXPECT_EQ(transcript(), "1: get key\n1: get other\n");
    EXPECT_TRUE(logged_texts(MSG_WARN).empty()) << logged_with_levels();
}

TEST_F(dict_memcache_test, value_without_end_is_kept_and_connection_dropped) {
    // The five value bytes arrive whole, so the lookup succeeds, but STORED stands where END
    // belongs. The stream can no longer be relied on to be in step, hence the second lookup shows
    // up on connection 2.
    serve({{"VALUE key 0 5\r\nhello\r\nSTORED\r\n"}, {"END\r\n"}});
    DICT *dict = open_table("");
    EXPECT_STREQ(dict->lookup(dict, "key"), "hello");
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
    EXPECT_EQ(transcript(), "1: get key\n2: get key\n");
}

TEST_F(dict_memcache_test, slow_garbage_twice_warns_once_and_fails_with_retry) {
    // With default settings a lookup makes two attempts, each on its own connection. The first
    // failure is silent and the second one warns, which is why a single warning is expected.
    serve({{"GARBAGE\r\n"}, {"GARBAGE\r\n"}});
    DICT *dict = open_table("");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    // The client pauses between attempts; a lower bound is enough to show that, and doesn't fail
    // on a slow machine.
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_EQ(
        logged_texts(MSG_WARN),
        std::vector<std::string>{table_name() + ": unexpected memcache server reply: GARBAGE"});
    dict->close(dict);
    EXPECT_EQ(transcript(), "1: get key\n2: get key\n");
}

TEST_F(dict_memcache_test, slow_broken_values_are_unexpected_replies) {
    // A length beyond data_size_limit, a negative one, a missing one.
    serve({{"VALUE key 0 11\r\n"}, {"VALUE key 0 -1\r\n"}, {"VALUE key 0\r\n"}});
    DICT *dict = open_table("data_size_limit = 10\nmax_try = 3\n");
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{
                  table_name() + ": unexpected memcache server reply: VALUE key 0 -1",
                  table_name() + ": unexpected memcache server reply: VALUE key 0"}));
    dict->close(dict);
}

TEST_F(dict_memcache_test, refused_connection_is_one_attempt_and_retry_error) {
    // With the listener closed nothing accepts on the port, so connecting fails at once.
    close(listen_fd);
    listen_fd = -1;
    DICT *dict = open_table("");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    // Finishing within a second shows that a refused connection, unlike a bad reply, is not
    // followed by the retry pause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(dict->update(dict, "key", "value"), DICT_STAT_ERROR);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    // Only the connection layer speaks.
    for (const std::string &text : logged_texts(MSG_WARN))
        EXPECT_EQ(text.rfind("connect to 127.0.0.1:", 0), 0u) << text;
    // One for the lookup and one for the update: a second attempt in either would add another.
    EXPECT_EQ(logged_texts(MSG_WARN).size(), 2u);
    dict->close(dict);
}

TEST_F(dict_memcache_test, reply_line_bound_counts_the_carriage_return) {
    serve({{"END\r\n"}, {"END\r\n"}});
    // The reply counts as "END" plus the carriage return, 4 bytes: it just fits a limit of 4 and
    // is too long for 3.
    DICT *dict = open_table("line_size_limit = 4\n");
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);

    // A single attempt makes the failure final at once, without a retry pause.
    dict = open_table("line_size_limit = 3\nmax_try = 1\n");
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    dict->close(dict);
    EXPECT_EQ(transcript(), "1: get key\n2: get key\n");
}

TEST_F(dict_memcache_test, slow_reply_line_over_the_bound_warns_from_the_second_attempt) {
    serve({{"VALUE key 0 5 and more\r\n"}, {"VALUE key 0 5 and more\r\n"}});
    // The warning quotes what was read up to the bound: the first 10 bytes are "VALUE key " with
    // its trailing space.
    DICT *dict = open_table("line_size_limit = 10\n");
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(
        logged_texts(MSG_WARN),
        std::vector<std::string>{table_name() + ": unexpected memcache server reply: VALUE key "});
    dict->close(dict);
}

TEST_F(dict_memcache_test, requests_have_the_exact_form) {
    serve({{"STORED\r\n", "STORED\r\n", "DELETED\r\n", "NOT_FOUND\r\n"}, {"STORED\r\n"}});
    // The template turns user@example into k-user. The set line then carries key, flags, ttl and
    // value length, so "hello" gives "k-user 7 60 5", and an empty value gives length 0 with a
    // blank data line.
    DICT *dict = open_table("flags = 7\nttl = 60\nkey_format = k-%u\n");
    EXPECT_EQ(dict->update(dict, "user@example", "hello"), DICT_STAT_SUCCESS);
    EXPECT_EQ(dict->update(dict, "empty@example", ""), DICT_STAT_SUCCESS);
    EXPECT_EQ(dict->del(dict, "user@example"), DICT_STAT_SUCCESS);
    // Deleting a key that the server doesn't have is a plain failure, not an error to retry.
    EXPECT_EQ(dict->del(dict, "user@example"), DICT_STAT_FAIL);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
    // A ttl over 30 days goes as an absolute time.
    dict = open_table("ttl = 3456000\n");
    long before = time(nullptr) + 3456000;
    EXPECT_EQ(dict->update(dict, "key", "v"), DICT_STAT_SUCCESS);
    long after = time(nullptr) + 3456000;
    dict->close(dict);

    std::string text = transcript();
    EXPECT_EQ(text.substr(0, text.find("2: set key")), "1: set k-user 7 60 5 | hello\n"
                                                       "1: set k-empty 7 60 0 | \n"
                                                       "1: delete k-user\n"
                                                       "1: delete k-user\n");
    long expiry = 0;
    // Fatal on mismatch, because the range checks below mean nothing unless a number was parsed.
    ASSERT_EQ(sscanf(text.c_str() + text.find("2: set key"), "2: set key 0 %ld 1 | v", &expiry), 1)
        << text;
    EXPECT_GE(expiry, before);
    EXPECT_LE(expiry, after);
}

TEST_F(dict_memcache_test, slow_failed_store_and_delete_warn_with_the_reply) {
    // Each operation makes two attempts, and each refusal costs a connection: the update uses the
    // first two, the delete the last two. Only the final failure of each is logged.
    serve({{"NOT_STORED\r\n"}, {"NOT_STORED\r\n"}, {"ERROR\r\n"}, {"ERROR\r\n"}});
    DICT *dict = open_table("");
    EXPECT_EQ(dict->update(dict, "key", "value"), DICT_STAT_ERROR);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(dict->del(dict, "key"), DICT_STAT_ERROR);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{
                  "database memcache:" + table_name() + ": update failed: NOT_STORED",
                  "database memcache:" + table_name() + ": delete failed: ERROR"}));
    dict->close(dict);
}

TEST_F(dict_memcache_test, keys_the_server_cannot_take_are_never_sent) {
    // One reply suffices, as just the last lookup may reach the server.
    serve({{"END\r\n"}});
    DICT *dict = open_table("domain = example\n");
    // "@example" is 8 bytes, so 243 letters make a key of 251, one over the longest that is sent.
    std::string long_key = std::string(251 - 8, 'x') + "@example";
    // A key with a space or line break would change the shape of the request line; the last two
    // fall outside the configured domain, "user" because it has none.
    const char *skipped[] = {
        "",           "a b@example", "a\r\nget x@example", "a\tb@example", long_key.c_str(),
        "user@other", "user"};
    for (const char *key : skipped) {
        EXPECT_EQ(dict->lookup(dict, key), nullptr) << key;
        EXPECT_EQ(dict->error, DICT_ERR_NONE);
        EXPECT_EQ(dict->del(dict, key), DICT_STAT_FAIL);
    }
    // Lookups and deletes skip such keys silently, since the answer "not found" is right; an
    // update would lose data, so those below warn.
    EXPECT_TRUE(logged_texts(MSG_WARN).empty()) << logged_with_levels();
    EXPECT_EQ(dict->update(dict, "a b@example", "v"), DICT_STAT_FAIL);
    EXPECT_EQ(dict->update(dict, long_key.c_str(), "v"), DICT_STAT_FAIL);
    EXPECT_EQ(dict->update(dict, "user@other", "v"), DICT_STAT_FAIL);
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{
                  table_name() + ": skipping update for name \"a b@example\": name contains space",
                  table_name() + ": skipping update for name \"" + long_key + "\": key too long",
                  table_name() + ": skipping update for name \"user@other\": domain mismatch"}));
    // 250 bytes still go.
    std::string longest = std::string(250 - 8, 'x') + "@example";
    EXPECT_EQ(dict->lookup(dict, longest.c_str()), nullptr);
    dict->close(dict);
    EXPECT_EQ(transcript(), "1: get " + longest + "\n");
}

TEST_F(dict_memcache_test, empty_template_expansion_is_skipped) {
    serve({{"END\r\n"}});
    // The template takes the domain part, and "user" has none, so there is no key to ask for.
    DICT *dict = open_table("key_format = %d\n");
    // The reason for the skip is logged as information, which needs verbose mode.
    msg_verbose = 1;
    EXPECT_EQ(dict->lookup(dict, "user"), nullptr);
    msg_verbose = 0;
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    auto texts = logged_texts(MSG_INFO);
    EXPECT_NE(
        std::find(texts.begin(), texts.end(),
                  table_name() + ": skipping lookup for name \"user\": empty lookup key expansion"),
        texts.end())
        << logged_with_levels();
    dict->close(dict);
    EXPECT_EQ(transcript(), "");
}

TEST_F(dict_memcache_test, folded_keys_are_lower_case) {
    serve({{"END\r\n"}});
    DICT *dict = open_table("", O_RDONLY, DICT_FLAG_FOLD_FIX);
    // The transcript shows the key as sent, so the folding must happen before the request is
    // built.
    EXPECT_EQ(dict->lookup(dict, "User@Example"), nullptr);
    dict->close(dict);
    EXPECT_EQ(transcript(), "1: get user@example\n");
}

TEST_F(dict_memcache_test, oversized_value_is_not_stored) {
    serve({{"STORED\r\n"}});
    DICT *dict = open_table("");
    // One byte over the default limit of 10240. The value is refused without an error code, as
    // trying again would not help.
    std::string big(10241, 'v');
    EXPECT_EQ(dict->update(dict, "key", big.c_str()), DICT_STAT_FAIL);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"database memcache:" + table_name() +
                                       ": data for key key is too long (data_size_limit=10240) "
                                       "-- not stored"});
    std::string biggest(10240, 'v');
    // A value of exactly the limit is stored, and takes the single scripted reply, which the
    // refused update must have left unused.
    EXPECT_EQ(dict->update(dict, "key", biggest.c_str()), DICT_STAT_SUCCESS);
    dict->close(dict);
}

TEST_F(dict_memcache_test, secret_values_stay_out_of_verbose_logs) {
    serve({{"STORED\r\n", "VALUE key 0 7\r\nhunter2\r\nEND\r\n"}});
    DICT *dict = open_table("", O_RDWR, DICT_FLAG_SECRET);
    // Verbose mode is on for both directions, so the value could leak from the update, the lookup
    // or the protocol exchange.
    msg_verbose = 1;
    EXPECT_EQ(dict->update(dict, "key", "hunter2"), DICT_STAT_SUCCESS);
    EXPECT_STREQ(dict->lookup(dict, "key"), "hunter2");
    msg_verbose = 0;
    dict->close(dict);
    std::string logs = logged_with_levels();
    EXPECT_EQ(logs.find("hunter2"), std::string::npos) << logs;
    // These two lines prove that the operations were logged at all; without them the absence of
    // the value would show nothing.
    EXPECT_NE(logs.find("update key \"key\"(key) => \"(secret)\" (no error)"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("key \"key\"(key) => (secret)"), std::string::npos) << logs;
}

TEST_F(dict_memcache_test, sequence_without_backup_warns) {
    // No server is started: the refusal comes without any exchange.
    DICT *dict = open_table("");
    const char *key = nullptr;
    const char *value = nullptr;
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_FAIL);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"database memcache:" + table_name() +
                                       ": first/next support requires backup database"});
    dict->close(dict);
}

TEST_F(dict_memcache_test, open_refusals_give_surrogates) {
    // With this set, a refused open returns a table whose lookups fail instead of ending the
    // process. It is a global, so it is cleared again before the assertion that can leave the test
    // early.
    dict_allow_surrogate = 1;
    DICT *dict = open_table("", O_RDONLY, DICT_FLAG_NO_UNAUTH);
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    dict->close(dict);
    dict = open_table("", O_WRONLY);
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    dict->close(dict);
    dict = dict_memcache_open(dir.file("nonesuch.cf").c_str(), O_RDONLY, 0);
    EXPECT_EQ(dict->lookup(dict, "key"), nullptr);
    dict->close(dict);
    dict_allow_surrogate = 0;
    auto errors = logged_texts(MSG_ERROR);
    // Fatal on mismatch, since the checks below index three entries.
    ASSERT_EQ(errors.size(), 3u) << logged_with_levels();
    EXPECT_EQ(errors[0],
              "memcache:" + table_name() + " map is not allowed for security-sensitive data");
    EXPECT_EQ(errors[1],
              "memcache:" + table_name() + " map requires O_RDONLY or O_RDWR access mode");
    EXPECT_EQ(errors[2], "open " + dir.file("nonesuch.cf") + ": No such file or directory");
}

TEST_F(dict_memcache_test, read_only_table_has_no_update) {
    DICT *dict = open_table("", O_RDONLY);
    // Run in a child, so that an update which ends its process leaves the test running; the
    // message is read from the child's error output.
    child_result r = run_in_child([dict] { dict->update(dict, "k", "v"); });
    EXPECT_NE(r.err.find("update operation is not supported"), std::string::npos) << r.err;
    dict->close(dict);
}

} // namespace
