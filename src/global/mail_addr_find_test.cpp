// mail_addr_find_test.cpp - address lookups in the standard key order,
// seen through a debug-wrapped texthash table; mapping and crunching
// against a scripted rewriting service on private/rewrite.
#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "dict.h"
#include "fake_clock.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_addr_find.h"
#include "mail_addr_map.h"
#include "mail_params.h"
#include "maps.h"
#include "mymalloc.h"
#include "resolve_local.h"
#include "rewrite_clnt_private.h"
#include "temp_queue_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <vector>

namespace {

// Runs address lookups against a real table file in a temporary queue tree. The table is opened
// with the debug flag, so each lookup leaves a log line, and keys_tried() turns those lines back
// into the sequence of keys. The mail parameters are globals, so SetUp gives them known values
// before each test, and a test may then override them.
class mail_addr_find_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    // TearDown frees the current table. A test that opens a second one must free the first itself,
    // because open_table overwrites the pointer.
    MAPS *maps = nullptr;
    std::string table;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        // The parameters are plain char pointers, hence the casts; they point at literals here and
        // must not be written to or freed.
        var_rcpt_delim = const_cast<char *>("+");
        var_double_bounce_sender = const_cast<char *>("double-bounce");
        var_myorigin = const_cast<char *>("origin.example");
        var_mydest = const_cast<char *>("here");
        var_rewrite_service = const_cast<char *>("rewrite");
        var_ipc_idle_limit = 5;
        var_ipc_ttl_limit = 1000;
        clnt_stream_retry_pause(0);
        // The rewrite client runs on a clock that the test moves by hand. TearDown passes null so
        // that this clock does not stay behind for other tests.
        rewrite_clnt_clock(fake_clock_now);
        // This comes after var_mydest is set, and must be called again when a test changes that
        // parameter.
        resolve_local_init();
        table = tree.path("aliases");
    }

    void TearDown() override {
        if (maps)
            maps_free(maps);
        rewrite_clnt_clock(nullptr);
    }

    void open_table(const std::string &content) {
        // The file has to be in place before maps_create opens it.
        write_settled_file(table, content);
        maps = maps_create("virtual_alias_maps", ("texthash:" + table).c_str(), DICT_FLAG_DEBUG);
    }

    // The keys looked up since the last call, in order.
    std::vector<std::string> keys_tried() {
        std::vector<std::string> keys;
        std::string prefix = "texthash:" + table + " lookup: \"";
        for (const std::string &text : logged_texts(MSG_INFO)) {
            if (text.rfind(prefix, 0) == 0) {
                std::string rest = text.substr(prefix.size());
                keys.push_back(rest.substr(0, rest.find('"')));
            }
        }
        // Clearing here makes the next call return just the keys of the lookups made in between.
        log_capture_clear();
        return keys;
    }

    // Turns null results into visible text, "(null)" for the value and "(none)" for the extension,
    // and frees the extension even when the caller does not ask for it.
    std::string find(const char *addr, std::string *ext = nullptr) {
        char *extension = nullptr;
        const char *value = mail_addr_find(maps, addr, &extension);
        if (ext)
            *ext = extension ? extension : "(none)";
        if (extension)
            myfree(extension);
        return value ? value : "(null)";
    }
};

using keys = std::vector<std::string>;

TEST_F(mail_addr_find_test, keys_in_order_and_the_extension) {
    open_table("user value-user\n");
    log_capture_clear();
    std::string ext;
    EXPECT_EQ(find("user+foo@here", &ext), "value-user");
    EXPECT_EQ(ext, "+foo");
    // The hit on "user" ends the search, so "@here" is absent; the miss that follows goes through
    // all five keys.
    EXPECT_EQ(keys_tried(), (keys{"user+foo@here", "user@here", "user+foo", "user"}));

    EXPECT_EQ(find("other+foo@here"), "(null)");
    EXPECT_EQ(keys_tried(), (keys{"other+foo@here", "other@here", "other+foo", "other", "@here"}));

    // myorigin counts as local; a remote domain skips the local parts.
    EXPECT_EQ(find("user@origin.example", &ext), "value-user");
    EXPECT_EQ(ext, "(none)");
    EXPECT_EQ(find("user+foo@remote.example"), "(null)");
    EXPECT_EQ(keys_tried(), (keys{"user@origin.example", "user", "user+foo@remote.example",
                                  "user@remote.example", "@remote.example"}));
}

TEST_F(mail_addr_find_test, no_delimiter_no_extensions) {
    var_rcpt_delim = const_cast<char *>("");
    open_table("@here domain-value\n");
    log_capture_clear();
    std::string ext;
    EXPECT_EQ(find("user+foo@here", &ext), "domain-value");
    EXPECT_EQ(ext, "(none)");
    // With no delimiter, "user+foo" is an ordinary local part: no shorter form is tried and no
    // extension is returned.
    EXPECT_EQ(keys_tried(), (keys{"user+foo@here", "user+foo", "@here"}));
}

TEST_F(mail_addr_find_test, table_error_ends_the_search) {
    maps = maps_create("virtual_alias_maps", "fail:aliases", 0);
    EXPECT_EQ(find("user+foo@here"), "(null)");
    EXPECT_NE(maps->error, 0);
    maps_free(maps);

    // An error in mydestination is the search's error.
    open_table("x y\n");
    var_mydest = const_cast<char *>("fail:mydestination");
    resolve_local_init();
    log_capture_clear();
    EXPECT_EQ(find("user@elsewhere"), "(null)");
    EXPECT_LT(maps->error, 0);
    // The domain check fails right after the full address was looked up, so neither "user" nor
    // "@elsewhere" is tried.
    EXPECT_EQ(keys_tried(), (keys{"user@elsewhere"}));
}

TEST_F(mail_addr_find_test, map_with_domain_value_and_propagation) {
    // The socket listens before the peer process starts, so a client connection cannot arrive too
    // early.
    int listen_fd = stream_listen("private/rewrite", 10, BLOCKING);
    ASSERT_GE(listen_fd, 0);
    peer_process peer(listen_fd, [](int fd) {
        VSTREAM *fp = peer_accept(fd);
        // One answer for each expected request, in order: two for the mapped address, one for the
        // empty address and two for the list of two addresses.
        for (const char *answer : {"user@newdom", "user@newdom", "\"\"@here", "a@here", "b@x"}) {
            peer_say(attr_list_text(attr_peer_read0(fp)));
            attr_peer_write0(fp, {{"flags", "0"}, {"address", answer}});
        }
        attr_peer_read0(fp);
    });
    open_table("user@olddom @newdom\n"
               "nothing (just a comment)\n");

    // The key that matches is user@olddom, with "+foo" set aside. The value "@newdom" gives
    // user@newdom, and after the rewriting the extension goes back in before the "@".
    ARGV *argv = mail_addr_map(maps, "user+foo@olddom", 1);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv->argc, 1);
    EXPECT_STREQ(argv->argv[0], "user+foo@newdom");
    argv_free(argv);

    fake_clock_advance(60); // the same request again goes to the service
    argv = mail_addr_map(maps, "user+foo@olddom", 0);
    ASSERT_NE(argv, nullptr);
    // Without propagation the extension is dropped from the result.
    EXPECT_STREQ(argv->argv[0], "user@newdom");
    argv_free(argv);

    // The value parses to a comment and no address, so nothing is sent to the rewriting service,
    // and the lookup ends in a retry error instead of "not found".
    EXPECT_EQ(mail_addr_map(maps, "nothing@here", 0), nullptr);
    EXPECT_EQ(maps->error, -1);
    EXPECT_EQ(last_logged(), "virtual_alias_maps lookup of nothing@here returns non-address "
                             "result \"(just a comment)\"");
    // Clears the error left by the lookup above, so that the next check concerns its own lookup.
    maps->error = 0;
    EXPECT_EQ(mail_addr_map(maps, "missing@elsewhere", 0), nullptr);
    EXPECT_EQ(maps->error, 0);

    argv = mail_addr_crunch("<>", nullptr);
    EXPECT_EQ(argv->argc, 1);
    EXPECT_STREQ(argv->argv[0], "\"\"@here");
    argv_free(argv);

    argv = mail_addr_crunch("a, (c) b@x", "+e");
    // The "(c)" is a comment and vanishes. The bare "a" gets its domain from the service's answer
    // before "+e" is inserted.
    ASSERT_EQ(argv->argc, 2);
    EXPECT_STREQ(argv->argv[0], "a+e@here");
    EXPECT_STREQ(argv->argv[1], "b+e@x");
    argv_free(argv);

    // The peer is stopped by a signal, and its output then shows every request it received. The
    // two failed mappings left none.
    kill(peer.pid(), SIGTERM);
    EXPECT_EQ(peer.finish(), "request=rewrite rule=local address=user@newdom\n"
                             "request=rewrite rule=local address=user@newdom\n"
                             "request=rewrite rule=local address=\"\"\n"
                             "request=rewrite rule=local address=a\n"
                             "request=rewrite rule=local address=b@x\n");
}

} // namespace
