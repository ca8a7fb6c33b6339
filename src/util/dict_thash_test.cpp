/*
 * Runs texthash tables through open, lookup, sequence and close on small files in a temporary
 * directory. The fixture captures log output, and the tests compare it with the warnings and
 * errors they expect. Files are normally dated a minute back so that open reads them once; the
 * last test uses a fresh file and changes it from a log hook during the pause. Calls that end the
 * process run in a child.
 */
#include "dict_thash.h"
#include "log_capture.h"
#include "msg.h"
#include "test_support.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

void set_mtime(const std::string &path, time_t when) {
    struct utimbuf ut = {.actime = when, .modtime = when};
    ASSERT_EQ(utime(path.c_str(), &ut), 0);
}

class dict_thash_test : public ::testing::Test {
protected:
    // Surrogates are allowed so that a failed open still returns a table to look at. The verbosity
    // is set again for each test because one of them raises it.
    void SetUp() override {
        log_capture_start(log_echo::labelled);
        dict_allow_surrogate = 1;
        msg_verbose = 0;
    }

    // A table file that is not fresh, so it is read once.
    std::string table_file(const char *content) {
        std::string path = tmp.file("table");
        write_file(path, content);
        // Sixty seconds is well before the one-second margin in open. A fresh file would be read
        // repeatedly, and its warnings would be logged once per read.
        set_mtime(path, time(nullptr) - 60);
        return path;
    }

    temp_dir tmp;
};

} // namespace

TEST_F(dict_thash_test, lines_keys_and_values) {
    std::string path = table_file("# comment\n"
                                  "key   value with  blanks  \n"
                                  "alias: target\n"
                                  "lonely\n"
                                  "Upper\tVALUE\n"
                                  "cont first\n"
                                  "  second\n");
    DICT *dict = dict_thash_open(path.c_str(), O_RDONLY, DICT_FLAG_FOLD_FIX);
    EXPECT_STREQ(dict->lookup(dict, "key"), "value with  blanks");
    EXPECT_STREQ(dict->lookup(dict, "alias:"), "target");
    EXPECT_STREQ(dict->lookup(dict, "UPPER"), "VALUE");
    // A line that starts with blanks continues the one before it. Its two leading blanks stay in
    // the joined value.
    EXPECT_STREQ(dict->lookup(dict, "cont"), "first  second");
    EXPECT_EQ(dict->lookup(dict, "lonely"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    std::vector<std::string> want = {
        "warning: " + path + ", line 3: record is in \"key: value\" format; is this an alias file?",
        "warning: " + path +
            ", line 4: expected format: key whitespace value -- ignoring this line",
    };
    EXPECT_EQ(logged_labelled(), want);
    // Open was given only FOLD_FIX; it adds these two itself.
    EXPECT_EQ(dict->flags & (DICT_FLAG_FIXED | DICT_FLAG_WARN_DUP),
              DICT_FLAG_FIXED | DICT_FLAG_WARN_DUP);
    EXPECT_EQ(dict->owner.uid, getuid());
    EXPECT_EQ(dict->owner.status, getuid() ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED);
    EXPECT_EQ(dict->stat_fd, -1);
    dict->close(dict);
}

TEST_F(dict_thash_test, duplicate_rules) {
    std::string path = table_file("k first\nk second\n");

    // WARN_DUP is set in each case, which shows that the other two flags take precedence over it.
    struct {
        int flags;
        const char *want;
        bool warns;
    } cases[] = {
        {DICT_FLAG_WARN_DUP, "first", true},
        {DICT_FLAG_IGNORE_DUP | DICT_FLAG_WARN_DUP, "first", false},
        {DICT_FLAG_REPLACE | DICT_FLAG_WARN_DUP, "second", false},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        DICT *dict = dict_thash_open(path.c_str(), O_RDONLY, c.flags);
        EXPECT_STREQ(dict->lookup(dict, "k"), c.want) << c.flags;
        EXPECT_EQ(logged_labelled().size(), c.warns ? 1u : 0u) << c.flags;
        dict->close(dict);
    }
    EXPECT_EQ(logged_labelled().size(), 0u);

    // Without a duplicate flag the second line is fatal and exits with status 1, hence the child.
    child_result r = run_in_child([&] { dict_thash_open(path.c_str(), O_RDONLY, 0); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: " + path + ", line 2: duplicate entry: \"k\""), std::string::npos);
}

TEST_F(dict_thash_test, sequence_over_snapshot) {
    std::string path = table_file("a 1\nb 2\nc 3\n");
    DICT *dict = dict_thash_open(path.c_str(), O_RDONLY, 0);
    const char *key;
    const char *value;
    // No FIRST has been made, so there is no cursor and NEXT reports the end.
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_NEXT, &key, &value), DICT_STAT_FAIL);
    // The second round starts over from the snapshot made in the first.
    for (int round = 0; round < 2; round++) {
        std::string seen;
        for (int func = DICT_SEQ_FUN_FIRST;
             dict->sequence(dict, func, &key, &value) == DICT_STAT_SUCCESS;
             func = DICT_SEQ_FUN_NEXT)
            seen += std::string(key) + "=" + value + " ";
        // Hash order is not fixed, so only the length is checked: three entries such as "a=1 " of
        // 4 characters make 12.
        EXPECT_EQ(seen.size(), 12u) << seen;
        EXPECT_EQ(key, nullptr);
        // NEXT at the end does not move past the closing null entry, so it keeps failing.
        EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_NEXT, &key, &value), DICT_STAT_FAIL);
    }
    child_result r = run_in_child([&] { dict->sequence(dict, 7, &key, &value); });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("panic: dict_thash_sequence: invalid function: 7"), std::string::npos);
    dict->close(dict);
}

TEST_F(dict_thash_test, unusable_files_give_surrogates) {
    std::string path = table_file("a 1\n");
    // The mode is refused before the file is opened, so key "a" is not found although the file has
    // it.
    DICT *dict = dict_thash_open(path.c_str(), O_RDWR, 0);
    EXPECT_TRUE(logged_labelled().back() ==
                "error: texthash:" + path + " map requires O_RDONLY access mode");
    EXPECT_EQ(dict->lookup(dict, "a"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    dict->close(dict);

    std::string missing = tmp.file("missing");
    dict = dict_thash_open(missing.c_str(), O_RDONLY, 0);
    EXPECT_EQ(logged_labelled().back(),
              "error: open database " + missing + ": " + strerror(ENOENT));
    dict->close(dict);
}

namespace {

std::string cooling_path;
int cooling_pauses;

// Runs inside the msg_info call in open, after the first table was freed and before the doze. The
// new file is dated back, so the second read is accepted and there is just one pause.
void rewrite_while_cooling(const char *text) {
    if (strncmp(text, "pausing to let file ", 20) != 0)
        return;
    cooling_pauses++;
    write_file(cooling_path, "a 2\n");
    set_mtime(cooling_path, time(nullptr) - 60);
}

} // namespace

TEST_F(dict_thash_test, fresh_file_is_read_again_after_a_pause) {
    cooling_path = tmp.file("fresh");
    cooling_pauses = 0;
    write_file(cooling_path, "a 1\nb 1\n");
    log_capture_hook(rewrite_while_cooling);
    // The pause is logged only above level 1; without the message the hook would not rewrite the
    // file.
    msg_verbose = 2;
    DICT *dict = dict_thash_open(cooling_path.c_str(), O_RDONLY, 0);
    msg_verbose = 0;
    log_capture_hook(nullptr);
    EXPECT_EQ(cooling_pauses, 1);
    EXPECT_STREQ(dict->lookup(dict, "a"), "2");
    // The first read did contain "b", so a miss shows that its table was dropped, not merged.
    EXPECT_EQ(dict->lookup(dict, "b"), nullptr);
    dict->close(dict);
}
