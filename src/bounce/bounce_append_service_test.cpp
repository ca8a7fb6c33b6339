// The append's failure paths: a record that cannot be written whole is
// truncated away and the request fails while the service goes on, a new
// log's directory is synced before the reply, and a registered clean-up
// removes the log on a fatal exit.
#include "bounce_append_private.h"
#include "bounce_service.h"
#include "msg.h"
#include "temp_queue_tree.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

RECIPIENT make_rcpt(const char *address) {
    RECIPIENT rcpt = {};
    rcpt.address = address;
    rcpt.orig_addr = "";
    rcpt.dsn_orcpt = "";
    return rcpt;
}

DSN make_dsn(const char *reason) {
    return DSN{.status = "5.1.1",
               .action = "failed",
               .reason = reason,
               .dtype = "",
               .dtext = "",
               .mtype = "",
               .mname = ""};
}

} // namespace

TEST(bounce_append_service, record_that_cannot_grow_the_file_is_truncated_away) {
    temp_queue_tree tree;
    RECIPIENT rcpt = make_rcpt("one@example.com");
    DSN dsn = make_dsn("unknown user");
    ASSERT_EQ(bounce_append_service(0, "bounce", "ABC123", &rcpt, &dsn), 0);
    std::string path = tree.path("bounce/ABC123");
    std::string before = file_bytes(path);
    ASSERT_NE(before, "");

    std::string long_reason(5000, 'r');
    child_result r = run_in_child([&] {
        // The file may grow by a few bytes only: the write stops short
        // (the service skeleton ignores SIGXFSZ, as here).
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {.rlim_cur = before.size() + 10, .rlim_max = RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        RECIPIENT two = make_rcpt("two@example.com");
        DSN big = make_dsn(long_reason.c_str());
        // A failure of this request only: the process goes on.
        _exit(bounce_append_service(0, "bounce", "ABC123", &two, &big) == -1 ? 7 : 0);
    });
    EXPECT_TRUE(r.exited_with(7)) << r.err;
    EXPECT_NE(r.err.find("append file bounce ABC123: File too large"), std::string::npos) << r.err;
    EXPECT_EQ(file_bytes(path), before);
}

namespace {

std::vector<std::string> synced_dirs;
int sync_result;

int record_dir_sync(const char *path) {
    synced_dirs.emplace_back(path);
    errno = EIO;
    return sync_result;
}

} // namespace

// The first record of a log reaches the disk with the log's name: the
// directory is synced before the reply (and only then); a failed sync is
// a failed request that leaves no record behind.
TEST(bounce_append_service, new_log_has_its_directory_synced) {
    temp_queue_tree tree;
    RECIPIENT rcpt = make_rcpt("one@example.com");
    DSN dsn = make_dsn("unknown user");
    BOUNCE_APPEND_DIR_SYNC_FN saved = bounce_append_dir_sync_fn(record_dir_sync);
    synced_dirs.clear();
    sync_result = 0;

    ASSERT_EQ(bounce_append_service(0, "defer", "SYNC1", &rcpt, &dsn), 0);
    ASSERT_EQ(synced_dirs.size(), 1u);
    EXPECT_TRUE(synced_dirs[0].ends_with("/SYNC1")) << synced_dirs[0];
    EXPECT_TRUE(synced_dirs[0].starts_with("defer/")) << synced_dirs[0];
    ASSERT_EQ(bounce_append_service(0, "defer", "SYNC1", &rcpt, &dsn), 0);
    EXPECT_EQ(synced_dirs.size(), 1u);

    sync_result = -1;
    EXPECT_EQ(bounce_append_service(0, "defer", "SYNC2", &rcpt, &dsn), -1);
    EXPECT_EQ(synced_dirs.size(), 2u);
    EXPECT_EQ(file_bytes(tree.path("defer/SYNC2")), "");
    bounce_append_dir_sync_fn(saved);
}

TEST(bounce_append_service, torn_tail_of_a_killed_writer_is_dropped_first) {
    temp_queue_tree tree;
    RECIPIENT rcpt = make_rcpt("one@example.com");
    DSN dsn = make_dsn("unknown user");
    ASSERT_EQ(bounce_append_service(0, "bounce", "TORN1", &rcpt, &dsn), 0);
    std::string path = tree.path("bounce/TORN1");
    std::string whole = file_bytes(path);
    for (const char *torn : {"\nrecipient=torn@example.com\noffset=99\nstat", "\n", "x"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << whole << torn;
        ASSERT_EQ(bounce_append_service(0, "bounce", "TORN1", &rcpt, &dsn), 0);
        std::string after = file_bytes(path);
        // The empty line that began the torn record may stay: the reader
        // skips empty lines between records.
        std::string kept = *torn == '\n' ? whole + "\n" : whole;
        EXPECT_EQ(after, kept + whole) << torn;
    }
}

TEST(bounce_append_service, clean_up_removes_the_log_on_fatal_exit) {
    temp_queue_tree tree;
    std::string path = tree.path("bounce/CLEAN1");
    child_result r = run_in_child([] {
        RECIPIENT rcpt = make_rcpt("one@example.com");
        DSN dsn = make_dsn("unknown user");
        bounce_cleanup_register("bounce", "CLEAN1");
        bounce_append_service(1, "bounce", "CLEAN1", &rcpt, &dsn);
        msg_fatal("stop after the append");
    });
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_FALSE(exists(path));
}

TEST(bounce_append_service, unregistered_log_stays_on_fatal_exit) {
    temp_queue_tree tree;
    std::string path = tree.path("bounce/KEEP1");
    child_result r = run_in_child([] {
        RECIPIENT rcpt = make_rcpt("one@example.com");
        DSN dsn = make_dsn("unknown user");
        bounce_cleanup_register("bounce", "KEEP1");
        bounce_cleanup_unregister();
        bounce_append_service(0, "bounce", "KEEP1", &rcpt, &dsn);
        msg_fatal("stop after the append");
    });
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_TRUE(exists(path));
}

TEST(bounce_cleanup, misuse_is_a_panic) {
    temp_queue_tree tree;
    child_result nested = run_in_child([] {
        bounce_cleanup_register("bounce", "A1");
        bounce_cleanup_register("bounce", "A2");
    });
    EXPECT_NE(nested.err.find("bounce_cleanup_register: nested call"), std::string::npos)
        << nested.err;
    child_result none = run_in_child([] { bounce_cleanup_log(); });
    EXPECT_NE(none.err.find("bounce_cleanup_log: no cleanup context"), std::string::npos)
        << none.err;
}
