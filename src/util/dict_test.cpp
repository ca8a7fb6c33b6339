/*
 * Exercises opening tables by "type:name", the registry of named tables, the surrogate and debug
 * tables, loadable types, change detection, parameter files and $name expansion. Most cases use a
 * small "test" table type defined here, and compare captured log lines as well as results. Cases
 * that must end the process run in a child, whose exit status and error output are then examined.
 * Registered tables outlive a test, so tests that register one in the parent unregister it before
 * they finish. The fixture resets the log capture and the global switches before each test.
 */
#include "dict.h"
#include "dict_ht.h"
#include "dict_module.h"
#include "log_capture.h"
#include "msg.h"
#include "myflock.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// Whether "label: text" was logged.
bool was_logged(const std::string &line) {
    std::vector<std::string> logged = logged_labelled();
    return std::find(logged.begin(), logged.end(), line) != logged.end();
}

// A table type whose tables count their closes and may watch a file.
int test_closes;

// The key "k" is the single entry; another key gives null without an error, which means "not
// found".
const char *test_lookup(DICT *dict, const char *key) {
    dict->error = DICT_ERR_NONE;
    return strcmp(key, "k") == 0 ? "v" : nullptr;
}

// The count lets tests tell a dropped reference from a real close. The lock descriptor belongs to
// the table and is closed here.
void test_close(DICT *dict) {
    test_closes++;
    if (dict->lock_fd >= 0)
        close(dict->lock_fd);
    dict_free(dict);
}

// The name selects the behavior: "missing" fails with ENOENT, a name starting with "/" is opened
// as a file, and another name gives a table without a file.
DICT *test_open(const char *name, int, int dict_flags) {
    if (strcmp(name, "missing") == 0) {
        errno = ENOENT;
        return nullptr;
    }
    DICT *dict = dict_alloc("test", name, sizeof(DICT));
    dict->lookup = test_lookup;
    dict->close = test_close;
    dict->flags = dict_flags | DICT_FLAG_FIXED;
    // Opened for writing whatever mode was asked for, since an exclusive POSIX lock needs a
    // writable descriptor.
    if (name[0] == '/')
        dict->lock_fd = open(name, O_RDWR);
    return dict;
}

class dict_test : public ::testing::Test {
protected:
    // Runs once for the whole suite, because the registration carries over from one test to the
    // next.
    static void SetUpTestSuite() { dict_open_register("test", test_open); }

    // Surrogates are allowed by default, so a table that cannot be opened does not end the test
    // process; a test that needs the fatal path turns this off in its child.
    void SetUp() override {
        log_capture_start(log_echo::labelled);
        test_closes = 0;
        dict_allow_surrogate = 1;
        msg_verbose = 0;
    }

    temp_dir tmp;
};

// Sets both times. A failing ASSERT leaves this helper but not the calling test, which goes on
// with the failure recorded.
void set_mtime(const std::string &path, time_t when) {
    struct utimbuf ut = {.actime = when, .modtime = when};
    ASSERT_EQ(utime(path.c_str(), &ut), 0);
}

} // namespace

// The three cases are a missing colon, an empty name and an empty type. Each is fatal even though
// surrogates are allowed.
TEST_F(dict_test, bad_table_names_are_fatal) {
    struct {
        const char *table_name;
        const char *message;
    } cases[] = {
        {"dbm", "fatal: open dictionary: expecting \"type:name\" form instead of \"dbm\""},
        {"dbm:", "fatal: open dictionary: expecting \"type:name\" form instead of \"dbm:\""},
        {":x", "fatal: open dictionary: expecting \"type:name\" form instead of \":x\""},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] { dict_open(c.table_name, O_RDONLY, 0); });
        EXPECT_TRUE(r.exited_with(1)) << c.table_name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Whatever follows the first colon is the name, so "host:port" keeps its own colon.
TEST_F(dict_test, table_name_splits_at_first_colon) {
    DICT *dict = dict_open("test:host:port", O_RDONLY, 0);
    EXPECT_STREQ(dict->type, "test");
    EXPECT_STREQ(dict->name, "host:port");
    EXPECT_STREQ(dict->lookup(dict, "k"), "v");
    dict->close(dict);
}

// Covers both ways to get a surrogate: a type that is not known, and a known type whose open
// returns null.
TEST_F(dict_test, surrogate_in_service_fails_with_retry) {
    DICT *dict = dict_open("btree:/data/x", O_RDONLY, 0);
    EXPECT_TRUE(was_logged("error: unsupported dictionary type: btree"));
    EXPECT_EQ(dict->owner.status, DICT_OWNER_TRUSTED);
    EXPECT_TRUE(dict->flags & DICT_FLAG_PATTERN);
    EXPECT_EQ(dict->stat_fd, -1);

    // The log from the open is dropped so that the check below can be met just by the warning of
    // the lookup.
    log_capture_clear();
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_TRUE(was_logged("warning: btree:/data/x is unavailable. unsupported dictionary type: "
                           "btree"));
    const char *key = "untouched";
    const char *value = "untouched";
    // The sequence call fails without storing through its output pointers, so a caller must look
    // at the status before using them.
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_ERROR);
    EXPECT_STREQ(key, "untouched");
    dict->close(dict);

    // A failed open names the error of the open itself.
    dict = dict_open("test:missing", O_RDWR, 0);
    EXPECT_TRUE(was_logged(std::string("error: cannot open test:missing: ") + strerror(ENOENT)));
    // The table was asked for with O_RDWR, so update and delete fail with the retry error. After a
    // read-only open the same update is fatal, as surrogate_fatal_cases shows.
    EXPECT_EQ(dict->update(dict, "k", "v"), DICT_STAT_ERROR);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(dict->del(dict, "k"), DICT_STAT_ERROR);
    dict->close(dict);
}

TEST_F(dict_test, surrogate_fatal_cases) {
    // In a command, a table that cannot be opened ends the process.
    child_result r = run_in_child([] {
        // Changed inside the child, so the parent keeps the value set by SetUp.
        dict_allow_surrogate = 0;
        dict_open("btree:/data/x", O_RDONLY, 0);
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: unsupported dictionary type: btree"), std::string::npos);

    // A read-only surrogate keeps the fatal default update.
    r = run_in_child([] {
        DICT *dict = dict_open("btree:/data/x", O_RDONLY, 0);
        dict->update(dict, "k", "v");
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: table btree:/data/x: update operation is not supported"),
              std::string::npos);
}

// Registering the same table twice under one name takes two references. The first unregister
// leaves it open and findable, the second closes it, and test_closes goes from 0 to 1 at that
// point.
TEST_F(dict_test, registry_counts_references) {
    DICT *dict = dict_open("test:shared", O_RDONLY, 0);
    dict_register("shared", dict);
    dict_register("shared", dict);
    EXPECT_EQ(dict_handle("shared"), dict);
    EXPECT_STREQ(dict_lookup("shared", "k"), "v");

    dict_unregister("shared");
    EXPECT_EQ(test_closes, 0);
    EXPECT_EQ(dict_handle("shared"), dict);
    dict_unregister("shared");
    EXPECT_EQ(test_closes, 1);
    EXPECT_EQ(dict_handle("shared"), nullptr);

    // One unregister too many is a panic, which aborts, unlike the fatal errors that exit with
    // status 1.
    child_result r = run_in_child([] { dict_unregister("shared"); });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("panic: non-existing dictionary: shared"), std::string::npos);

    // A name can be registered again with the same table, as above, but not with a different one.
    r = run_in_child([] {
        dict_register("taken", dict_open("test:one", O_RDONLY, 0));
        dict_register("taken", dict_open("test:two", O_RDONLY, 0));
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: dict_register: dictionary name exists: taken"), std::string::npos);
}

// Reading, deleting and stepping through an unknown name report failure or "nothing found" without
// creating a table; an update creates one.
TEST_F(dict_test, operations_on_unregistered_names) {
    EXPECT_EQ(dict_lookup("nowhere", "k"), nullptr);
    EXPECT_EQ(dict_error("nowhere"), DICT_ERR_NONE);
    EXPECT_EQ(dict_delete("nowhere", "k"), DICT_STAT_FAIL);
    const char *key;
    const char *value;
    EXPECT_EQ(dict_sequence("nowhere", DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_FAIL);

    // The table created on the fly is an in-memory one that carries the registered name as its own
    // name.
    EXPECT_EQ(dict_update("created", "k", "v1"), DICT_STAT_SUCCESS);
    DICT *dict = dict_handle("created");
    ASSERT_NE(dict, nullptr);
    EXPECT_STREQ(dict->type, DICT_TYPE_HT);
    EXPECT_STREQ(dict->name, "created");
    EXPECT_STREQ(dict_lookup("created", "k"), "v1");
    dict_unregister("created");
}

// Logging is raised just around the three operations. The secret table must show "(secret)" in
// place of the value for update and lookup alike, while the plain table shows its value.
TEST_F(dict_test, verbose_registry_logging_hides_secrets) {
    dict_register("plain", dict_ht_open("plain", O_RDWR, 0));
    dict_register("secrets", dict_ht_open("secrets", O_RDWR, DICT_FLAG_SECRET));
    msg_verbose = 2;
    dict_update("plain", "host", "visible");
    dict_update("secrets", "host", "password1");
    dict_lookup("secrets", "host");
    msg_verbose = 0;
    EXPECT_TRUE(was_logged("info: dict_update: host = visible"));
    EXPECT_TRUE(was_logged("info: dict_update: host = (secret)"));
    EXPECT_TRUE(was_logged("info: dict_lookup: host = (secret)"));
    // Looks through every captured line, so the value would also be caught in a message that the
    // checks above do not name.
    for (const std::string &l : logged_labelled())
        EXPECT_EQ(l.find("password1"), std::string::npos) << l;
    dict_unregister("plain");
    dict_unregister("secrets");
}

TEST_F(dict_test, debug_wrapper_logs_each_operation) {
    DICT *dict = dict_open("internal:x", O_RDWR, DICT_FLAG_DEBUG);
    EXPECT_EQ(dict->owner.status, DICT_OWNER_TRUSTED); // "internal" does not wrap itself
    // The open above left the table unwrapped despite the debug flag, so it is wrapped by hand. If
    // it had been wrapped already, each operation would be logged twice and the exact comparison
    // below would fail.
    DICT *wrapped = dict_debug(dict);
    EXPECT_EQ(wrapped->owner.status, DICT_OWNER_UNKNOWN);
    EXPECT_EQ(wrapped->update(wrapped, "k", "v"), DICT_STAT_SUCCESS);
    EXPECT_EQ(wrapped->lookup(wrapped, "nope"), nullptr);
    EXPECT_STREQ(wrapped->lookup(wrapped, "k"), "v");
    const char *key;
    const char *value;
    EXPECT_EQ(wrapped->sequence(wrapped, DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_SUCCESS);
    // The table holds one entry, so the second step finds the end, which is logged as "found EOF"
    // and not as an error.
    EXPECT_EQ(wrapped->sequence(wrapped, DICT_SEQ_FUN_NEXT, &key, &value), DICT_STAT_FAIL);
    wrapped->close(wrapped);
    std::vector<std::string> want = {
        "info: internal:x update: \"k\" = \"v\": success",
        "info: internal:x lookup: \"nope\" = \"not_found\"",
        "info: internal:x lookup: \"k\" = \"v\"",
        "info: internal:x sequence: \"k\" = \"v\"",
        "info: internal:x sequence: found EOF",
    };
    EXPECT_EQ(logged_labelled(), want);

    // Errors of the real table show, and its error is passed on.
    log_capture_clear();
    // This type is wrapped by the open itself. Its null lookup is logged as "error", where the
    // missing key above was logged as "not_found".
    dict = dict_open("fail:x", O_RDWR, DICT_FLAG_DEBUG);
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    EXPECT_EQ(dict->update(dict, "k", "v"), DICT_STAT_ERROR);
    EXPECT_EQ(dict->del(dict, "k"), DICT_STAT_ERROR);
    dict->close(dict);
    want = {
        "info: fail:x lookup: \"k\" = \"error\"",
        "info: fail:x update: \"k\" = \"v\": error",
        "info: fail:x delete: \"k\": error",
    };
    EXPECT_EQ(logged_labelled(), want);
}

// The secret flag wins over the debug flag: the open warns and returns the plain table.
TEST_F(dict_test, secret_tables_refuse_the_debug_wrapper) {
    DICT *dict = dict_open("static:password1", O_RDONLY, DICT_FLAG_DEBUG | DICT_FLAG_SECRET);
    EXPECT_TRUE(was_logged(
        "warning: static:password1: table holds secrets -- ignoring the \"debug\" flag"));
    log_capture_clear();
    // The static type answers with its name, so the name is the secret value here. An empty log
    // after the lookup shows that no wrapper is in between.
    EXPECT_STREQ(dict->lookup(dict, "user"), "password1");
    EXPECT_TRUE(logged_labelled().empty());
    dict->close(dict);

    // Also when a caller wraps a secret table by hand.
    DICT *real = dict_ht_open("x", O_RDWR, DICT_FLAG_SECRET);
    // The same pointer comes back, so there is one table to close and not two.
    EXPECT_EQ(dict_debug(real), real);
    real->close(real);
}

// Results match those of a surrogate, but without a warning for the open or for an access.
TEST_F(dict_test, fail_type_fails_silently) {
    DICT *dict = dict_open("fail:x", O_RDONLY, 0);
    EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_RETRY);
    const char *key;
    const char *value;
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_ERROR);
    EXPECT_TRUE(dict->flags & DICT_FLAG_PATTERN);
    EXPECT_TRUE(logged_labelled().empty());
    dict->close(dict);
}

// Names come out in a fixed order, not in the order of the expression: the last case starts with
// the open lock but prints "warn_dup" first. A bit without a name is printed in hex, as 0x400 in
// the second case.
TEST_F(dict_test, flags_str) {
    struct {
        int flags;
        const char *want;
    } cases[] = {
        {0, ""},
        {DICT_FLAG_FIXED | 0x400, "fixed|0x400"},
        {DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX, "lock|fold_fix"},
        {DICT_FLAG_OPEN_LOCK | DICT_FLAG_WARN_DUP | DICT_FLAG_SECRET, "warn_dup|open_lock|secret"},
    };

    for (const auto &c : cases)
        EXPECT_STREQ(dict_flags_str(c.flags), c.want) << c.flags;
}

// A loadable type whose module cannot be loaded is an unsupported type,
// after a warning that says why; the next open tries again.
TEST_F(dict_test, loadable_type_without_its_module) {
    const std::string dir = tmp.file("modules");
    // The directory exists but is empty, so loading fails for want of the module file and not of
    // the directory.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    dict_module_dir = dir.c_str();
    // The second round must log the same two lines as the first: a failed load is not remembered.
    for (int attempt = 0; attempt < 2; attempt++) {
        log_capture_clear();
        DICT *dict = dict_open("pcre:/etc/x", O_RDONLY, 0);
        std::vector<std::string> logged = logged_labelled();
        ASSERT_EQ(logged.size(), 2u);
        // Only the start of the message is compared, as the text after it depends on the system's
        // loader.
        EXPECT_EQ(logged[0].rfind(
                      "warning: cannot load the pcre table module " + dir + "/dict_pcre.so: ", 0),
                  0u)
            << logged[0];
        EXPECT_EQ(logged[1], "error: unsupported dictionary type: pcre");
        EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
        EXPECT_EQ(dict->error, DICT_ERR_RETRY);
        dict->close(dict);
    }
    // Asking for the type directly gives null; the surrogate seen above comes from dict_open().
    EXPECT_EQ(dict_open_lookup("pcre"), nullptr);

    log_capture_clear();
    dict_open_load_modules();
    EXPECT_EQ(logged_labelled().size(), 4u);

    // Selects the case without a module directory, and drops the pointer into dir's buffer before
    // dir goes out of scope.
    dict_module_dir = nullptr;
    log_capture_clear();
    EXPECT_EQ(dict_open_lookup("nis"), nullptr);
    EXPECT_TRUE(was_logged("warning: cannot load the nis table module: no module directory"));
    // An unknown type gives null as well.
    EXPECT_EQ(dict_open_lookup("btree"), nullptr);
}

// A program that links a loadable type's code registers it in place of the
// module, once; a built-in type is never replaced.
TEST_F(dict_test, loadable_type_linked_in) {
    child_result r = run_in_child([] {
        dict_open_register("nis", test_open);
        dict_open_register("nis", test_open);
        DICT *dict = dict_open("nis:k", O_RDONLY, 0);
        // Leaving here prints no panic, so a failed lookup would make the check of the error
        // output below fail.
        if (dict->lookup(dict, "k") == nullptr)
            _exit(2);
        dict->close(dict);
        dict_open_register("nis", dict_ht_open);
    });
    EXPECT_NE(r.err.find("panic: dict_open_register: dictionary type exists: nis"),
              std::string::npos)
        << r.err;
    r = run_in_child([] { dict_open_register("regexp", test_open); });
    EXPECT_NE(r.err.find("panic: dict_open_register: dictionary type exists: regexp"),
              std::string::npos)
        << r.err;
}

// The sorted list holds loadable types such as pcre and nis next to the built-in ones, and the
// "test" type that the fixture adds. A new table type must be entered here too.
TEST_F(dict_test, mapnames_sorted_with_registered_types) {
    ARGV *names = dict_mapnames();
    std::vector<std::string> got(names->argv, names->argv + names->argc);
    argv_free(names);
    std::vector<std::string> want = {"cidr", "dbm",     "environ",  "fail",   "internal",
                                     "nis",  "nisplus", "pcre",     "regexp", "static",
                                     "tcp",  "test",    "texthash", "unix"};
    EXPECT_EQ(got, want);
}

// POSIX locks do not conflict within one process and are not inherited by a child, so the child is
// a real competitor for the lock. The parent must not open and close the same file meanwhile:
// closing any of its descriptors for the file would drop its lock.
TEST_F(dict_test, open_lock_is_held_until_close) {
    std::string path = tmp.file("locked");
    write_file(path, "");
    DICT *dict = dict_open(("test:" + path).c_str(), O_RDONLY, DICT_FLAG_OPEN_LOCK);
    child_result r = run_in_child([&] {
        int fd = open(path.c_str(), O_RDWR);
        // Status 3 means the lock was refused, which is wanted; 4 means the child got it.
        _exit(myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) < 0 ? 3 : 4);
    });
    EXPECT_TRUE(r.exited_with(3));
    dict->close(dict);

    // The two lock flags exclude each other, and asking for both is a panic.
    r = run_in_child([&] {
        dict_open(("test:" + path).c_str(), O_RDONLY, DICT_FLAG_OPEN_LOCK | DICT_FLAG_LOCK);
    });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("with both \"open\" lock and \"access\" lock"), std::string::npos);
}

TEST_F(dict_test, changed_name_sees_new_time_and_removal) {
    std::string path = tmp.file("watched");
    write_file(path, "x");
    set_mtime(path, 1000000);
    // Built by hand rather than opened, so that the test controls the watched descriptor and the
    // recorded time.
    DICT *dict = dict_alloc("test", "watched", sizeof(DICT));
    dict->close = test_close;
    dict->stat_fd = open(path.c_str(), O_RDONLY);
    // Both members hold the same descriptor; test_close() closes it once, through lock_fd.
    dict->lock_fd = dict->stat_fd;
    dict->mtime = 1000000;
    dict_register("watched", dict);
    EXPECT_EQ(dict_changed_name(), nullptr);
    EXPECT_EQ(dict_changed(), 0);

    // One second of difference is enough. Setting the old time back ends the report, so the check
    // compares afresh each time and does not remember a change.
    set_mtime(path, 1000001);
    EXPECT_STREQ(dict_changed_name(), "watched");
    set_mtime(path, 1000000);
    EXPECT_EQ(dict_changed_name(), nullptr);

    // Replaced by a rename: the open file has no links any more.
    write_file(path + ".new", "y");
    // The new file gets the recorded time, so that a time comparison alone could not reveal the
    // replacement.
    set_mtime(path + ".new", 1000000);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_STREQ(dict_changed_name(), "watched");
    EXPECT_EQ(dict_changed(), 1);

    // A table without a time stamp is reported, with a warning.
    dict->mtime = 0;
    log_capture_clear();
    EXPECT_STREQ(dict_changed_name(), "watched");
    EXPECT_TRUE(was_logged("warning: dict_changed_name: table watched: null time stamp"));
    dict_unregister("watched");
}

// A later line for the same name wins, so a ends as "3". A line that starts with white space
// continues the one before: the newline goes and the two spaces stay, giving "two  words".
TEST_F(dict_test, load_file_reads_parameters) {
    std::string path = tmp.file("main.cf");
    write_file(path, "# comment\n"
                     "a = 1\n"
                     "b = two\n"
                     "  words\n"
                     "a = 3\n");
    // Dated back a minute so that the loader does not take the file for one still being written
    // and pause before reading it again.
    set_mtime(path, time(nullptr) - 60);
    EXPECT_EQ(dict_load_file_xt("params", path.c_str()), 1);
    EXPECT_STREQ(dict_lookup("params", "a"), "3");
    EXPECT_STREQ(dict_lookup("params", "b"), "two  words");
    DICT *dict = dict_handle("params");
    EXPECT_EQ(dict->owner.uid, getuid());
    // The table takes the file's owner, here the user running the test: trusted for root,
    // untrusted for another user.
    EXPECT_EQ(dict->owner.status, getuid() ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED);
    dict_unregister("params");

    // A missing file gives 0 and leaves no table behind under that name.
    EXPECT_EQ(dict_load_file_xt("params", tmp.file("absent").c_str()), 0);
    EXPECT_EQ(dict_handle("params"), nullptr);

    // An empty file still yields a table.
    write_file(path, "");
    set_mtime(path, time(nullptr) - 60);
    EXPECT_EQ(dict_load_file_xt("params", path.c_str()), 1);
    EXPECT_NE(dict_handle("params"), nullptr);
    dict_unregister("params");

    write_file(path, "a = 1\njunk\n");
    child_result r = run_in_child([&] { dict_load_file_xt("params", path.c_str()); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: " + path + ", line 2: missing '=' after attribute name: \"junk\""),
              std::string::npos)
        << r.err;
}

namespace {

// Kept outside the test because the log hooks receive nothing but the message text.
std::string cooling_path;
int cooling_pauses;

// Rewrites the file while the loader pauses, without "b" and with an old
// time stamp, so that the next pass is the last.
void rewrite_while_cooling(const char *text) {
    // The hook sees other messages too and acts on this one alone; 15 is the length of the
    // compared prefix.
    if (strncmp(text, "pausing to let ", 15) != 0)
        return;
    cooling_pauses++;
    write_file(cooling_path, "a = 2\n");
    // Must follow the write, which itself sets the time to now. With a fresh time the loader would
    // pause and call this hook again.
    set_mtime(cooling_path, time(nullptr) - 60);
}

// Removes the file while the loader pauses.
void remove_while_cooling(const char *text) {
    if (strncmp(text, "pausing to let ", 15) == 0)
        unlink(cooling_path.c_str());
}

} // namespace

// Traces one reread. The first pass finds a = 1, b = 1 and old = file; the hook then rewrites the
// file, and the second pass finds just a = 2. Afterwards a is "2", b is gone, and old is back to
// "kept".
TEST_F(dict_test, load_file_rereads_fresh_file_and_drops_vanished_names) {
    cooling_path = tmp.file("main.cf");
    cooling_pauses = 0;
    // "old" is stored before the load: the first pass overrides it, the
    // last pass no longer names it, so the value from before stays.
    write_file(cooling_path, "a = 1\nb = 1\nold = file\n");
    dict_update("cooling", "old", "kept");

    log_capture_hook(rewrite_while_cooling);
    // The hook is driven by the info message about the pause, so verbose logging is on during the
    // load.
    msg_verbose = 2;
    EXPECT_EQ(dict_load_file_xt("cooling", cooling_path.c_str()), 1);
    msg_verbose = 0;
    log_capture_hook(nullptr);

    EXPECT_EQ(cooling_pauses, 1);
    EXPECT_TRUE(was_logged("info: pausing to let " + cooling_path + " cool down"));
    EXPECT_STREQ(dict_lookup("cooling", "a"), "2");
    EXPECT_EQ(dict_lookup("cooling", "b"), nullptr);
    EXPECT_STREQ(dict_lookup("cooling", "old"), "kept");
    dict_unregister("cooling");

    // A file that is gone when it is read again: 0, and the table keeps
    // what the earlier pass loaded.
    write_file(cooling_path, "a = 1\n");
    log_capture_hook(remove_while_cooling);
    msg_verbose = 2;
    EXPECT_EQ(dict_load_file_xt("cooling", cooling_path.c_str()), 0);
    msg_verbose = 0;
    log_capture_hook(nullptr);
    EXPECT_STREQ(dict_lookup("cooling", "a"), "1");
    dict_unregister("cooling");
}

// The name is not registered before the call, which creates the table. The stream stays with the
// caller, who closes it.
TEST_F(dict_test, load_fp_into_registered_table) {
    std::string path = tmp.file("settings");
    write_file(path, "x = 1\n");
    VSTREAM *fp = vstream_fopen(path.c_str(), O_RDONLY, 0);
    dict_load_fp("settings", fp);
    vstream_fclose(fp);
    EXPECT_STREQ(dict_lookup("settings", "x"), "1");
    dict_unregister("settings");
}

// The last argument asks for repeated expansion: with 0 the value of myhost is inserted as stored,
// with 1 the $mydomain inside it is expanded too. An unset name gives its fallback text, or
// nothing.
TEST_F(dict_test, eval_expands_from_table) {
    dict_update("conf", "myhost", "mail.$mydomain");
    dict_update("conf", "mydomain", "example.com");
    EXPECT_STREQ(dict_eval("conf", "at $myhost", 0), "at mail.$mydomain");
    EXPECT_STREQ(dict_eval("conf", "at $myhost", 1), "at mail.example.com");
    EXPECT_STREQ(dict_eval("conf", "${unset:fallback}", 1), "fallback");
    // A table that is not registered acts as an empty one, so the name expands to nothing.
    EXPECT_STREQ(dict_eval("elsewhere", "[$mydomain]", 1), "[]");
    dict_unregister("conf");

    child_result r = run_in_child([] {
        // A lookup that fails is fatal, unlike a name that is just not set.
        dict_register("broken", dict_open("fail:x", O_RDONLY, 0));
        dict_eval("broken", "$name", 0);
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: dictionary broken: lookup name: operation failed"),
              std::string::npos);
    r = run_in_child([] { dict_eval("conf", "${x", 0); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: dictionary conf: macro processing error"), std::string::npos);

    // Values that refer to each other end the process, not the stack.
    r = run_in_child([] {
        // Expanding $a gives x$b, then x$a, then xx$b and so on without end, so the expansion has
        // to be cut off.
        dict_update("loop", "a", "x$b");
        dict_update("loop", "b", "$a");
        dict_eval("loop", "$a", 1);
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: dictionary loop: macro processing error"), std::string::npos);
}

// The result lives in a buffer that the next call writes to, and here that result is passed back
// in as the input.
TEST_F(dict_test, eval_of_its_own_result) {
    std::string long_value(40, 'v');
    dict_update("again", "x", long_value.c_str());
    std::string twice = long_value + "-" + long_value;
    // The result is 81 characters long, 40 + 1 + 40. The last call below needs the same length and
    // so has no cause to move the buffer, which is when input and output would overlap.
    EXPECT_EQ(dict_eval("again", "$x-$x", 0), twice); // the buffer is large now
    // "$$" stands for a plain dollar sign, so the result is itself text with names to expand.
    const char *once = dict_eval("again", "$$x-$$x", 0);
    EXPECT_STREQ(once, "$x-$x");
    EXPECT_EQ(dict_eval("again", once, 0), twice);
    dict_unregister("again");
}

TEST_F(dict_test, walk_visits_every_table) {
    dict_update("w1", "k", "v");
    dict_update("w2", "k", "v");
    std::vector<std::string> seen;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // travels through the context argument.
    dict_walk(
        [](const char *name, DICT *, void *context) {
            static_cast<std::vector<std::string> *>(context)->push_back(name);
        },
        &seen);
    // Sorted so that the test does not depend on the order of the walk. The exact comparison also
    // fails if an earlier test left a table registered.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"w1", "w2"}));
    dict_unregister("w1");
    dict_unregister("w2");
}
