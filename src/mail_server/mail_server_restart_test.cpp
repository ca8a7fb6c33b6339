// The restart check: a watched table with a new time ends the process with
// status 0 and the log line; an unchanged one lets it go on.
#include "dict.h"
#include "mail_server.h"
#include "msg_vstream.h"
#include "test_support.h"
#include "vstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

namespace {

constexpr time_t built = 1000000;
// Non-zero, so that a check that returned is told apart from one that called exit(0).
constexpr int went_on = 3;

void close_watched(DICT *dict) {
    close(dict->stat_fd);
    dict_free(dict);
}

void set_mtime(const std::string &path, time_t when) {
    struct utimbuf ut = {.actime = when, .modtime = when};
    ASSERT_EQ(utime(path.c_str(), &ut), 0);
}

// The check may call exit(0), so it runs in a child and the test process survives; the child
// inherits the registered table and its open descriptor. _exit() ends it without running exit
// handlers copied from the test process.
child_result run_check() {
    return run_in_child([] {
        msg_vstream_init("service", VSTREAM_ERR);
        mail_server_restart_if_tables_changed();
        _exit(went_on);
    });
}

} // namespace

TEST(mail_server_restart, a_changed_table_ends_the_process) {
    temp_dir tmp;
    std::string path = tmp.file("watched");
    write_file(path, "x");
    set_mtime(path, built);
    DICT *dict = dict_alloc("test", "watched", sizeof(DICT));
    dict->close = close_watched;
    dict->stat_fd = open(path.c_str(), O_RDONLY);
    dict->mtime = built;
    dict_register("watched", dict);

    child_result same = run_check();
    EXPECT_TRUE(same.exited_with(went_on)) << same.status;
    EXPECT_EQ(same.err, "");

    // The file's time becomes 1000001 against the 1000000 kept in dict->mtime. utime() alters the
    // file in place, so stat_fd still refers to it.
    set_mtime(path, built + 1);
    child_result changed = run_check();
    EXPECT_TRUE(changed.exited_with(0)) << changed.status;
    EXPECT_NE(changed.err.find("table watched has changed -- restarting"), std::string::npos)
        << changed.err;
    dict_unregister("watched");
}
