// flush_clnt_test.cpp - fast-flush requests against a scripted flush
// service in a temporary queue tree.
#include "attr_peer.h"
#include "flush_clnt.h"
#include "iostuff.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "temp_queue_tree.h"

#include <gtest/gtest.h>

namespace {

// Before any flush_init() of this process.
TEST(flush_clnt_death, site_requests_need_initialization) {
    log_capture_start(log_echo::text);
    EXPECT_DEATH(flush_send_site("example.com"), "missing flush client initialization");
    EXPECT_DEATH(flush_add("example.com", "ABC"), "missing flush client initialization");
}

class flush_clnt_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    int listen_fd = -1;

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        var_flush_service = const_cast<char *>("flush");
        var_par_dom_match = const_cast<char *>(DEF_PAR_DOM_MATCH);
        listen_fd = stream_listen("public/flush", 10, NON_BLOCKING);
        ASSERT_GE(listen_fd, 0);
    }

    void init(const char *domains) {
        var_fflush_domains = const_cast<char *>(domains);
        flush_init();
    }
};

// Answers n one-shot requests with the given statuses, saying each.
void flush_service(int fd, std::vector<std::string> statuses) {
    non_blocking(fd, BLOCKING);
    for (const std::string &status : statuses) {
        VSTREAM *fp = peer_accept(fd);
        peer_say(attr_list_text(attr_peer_read0(fp)));
        attr_peer_write0(fp, {{"status", status}});
        vstream_fclose(fp);
    }
}

TEST_F(flush_clnt_test, requests_for_listed_sites_and_files) {
    init("example.com");
    peer_process peer(listen_fd, [](int fd) { flush_service(fd, {"0", "0", "3", "0", "0"}); });
    EXPECT_EQ(flush_add("mail.example.com", "4F2A1"), FLUSH_STATUS_OK) << "parent domain style";
    EXPECT_EQ(flush_send_site("example.com"), FLUSH_STATUS_OK);
    EXPECT_EQ(flush_send_file("4F2A2"), FLUSH_STATUS_BAD);
    EXPECT_EQ(flush_refresh(), FLUSH_STATUS_OK);
    EXPECT_EQ(flush_purge(), FLUSH_STATUS_OK);
    EXPECT_EQ(peer.finish(), "request=add site=mail.example.com queue_id=4F2A1\n"
                             "request=send_site site=example.com\n"
                             "request=send_file queue_id=4F2A2\n"
                             "request=rfrsh\n"
                             "request=purge\n");
    EXPECT_EQ(flush_send_file("4F2A3"), FLUSH_STATUS_FAIL) << "nobody listens any more";
}

TEST_F(flush_clnt_test, unlisted_sites_failing_tables_and_no_list_send_nothing) {
    init("example.com");
    EXPECT_EQ(flush_send_site("example.org"), FLUSH_STATUS_DENY);
    EXPECT_EQ(flush_add("example.org", "4F2A1"), FLUSH_STATUS_DENY);

    init("fail:flushsites");
    EXPECT_EQ(flush_send_site("example.com"), FLUSH_STATUS_FAIL);
    EXPECT_EQ(flush_add("example.com", "4F2A1"), FLUSH_STATUS_FAIL);

    init("");
    EXPECT_EQ(flush_refresh(), FLUSH_STATUS_DENY);
    EXPECT_EQ(flush_purge(), FLUSH_STATUS_DENY);
    EXPECT_EQ(flush_send_site("example.com"), FLUSH_STATUS_DENY);
    EXPECT_FALSE(readable(listen_fd)) << "a connection was made";
    close(listen_fd);
}

} // namespace
