/*
 * Runs the dbm table through its DICT handle and checks the answers against files read or written
 * with ndbm itself, the captured log and the acts of other processes. The fixture gives each test
 * its own path, under which ndbm keeps a .dir and a .pag file. Tests that care about change
 * detection set the .pag time back by 60 seconds, so that a later write stands out from the state
 * at open. Where two processes share a table, pipes fix the order of their steps: a byte is sent
 * only once the write or lock it announces is done.
 */
#include "dbm_private.h"
#include "dict_dbm.h"
#include "log_capture.h"
#include "msg.h"
#include "msg_private.h"
#include "myflock.h"
#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool dbm_linked = (dict_open_register(DICT_TYPE_DBM, dict_dbm_open), true);

// Sets access and modification time alike. A failed assertion leaves only this helper, so the
// calling test carries on after it.
void set_mtime(const std::string &path, time_t when) {
    struct utimbuf ut = {.actime = when, .modtime = when};
    ASSERT_EQ(utime(path.c_str(), &ut), 0);
}

// Writes pairs with the ndbm library itself; with_null counts the
// terminating null byte of key and value.
void raw_store(const std::string &path, const char *key, const char *value, bool with_null) {
    // ndbm adds .dir and .pag to the path itself, so callers pass it without a suffix. With
    // O_CREAT and no O_TRUNC, a second call on the same path adds to the table.
    DBM *dbm = dbm_open(const_cast<char *>(path.c_str()), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(dbm, nullptr);
    // The bool adds 0 or 1 to the length: "with" is stored as 5 bytes when with_null is true, as 4
    // otherwise.
    datum k = {.dptr = const_cast<char *>(key), .dsize = static_cast<int>(strlen(key) + with_null)};
    datum v = {.dptr = const_cast<char *>(value),
               .dsize = static_cast<int>(strlen(value) + with_null)};
    ASSERT_EQ(dbm_store(dbm, k, v, DBM_REPLACE), 0);
    dbm_close(dbm);
}

// One byte through a pipe, to take turns with a child process.
void send_byte(int fd) {
    ASSERT_EQ(write(fd, "x", 1), 1);
}

void wait_byte(int fd) {
    char ch;
    ASSERT_EQ(read(fd, &ch, 1), 1);
}

// The forked child can't use the gtest assertions: a failure would be recorded only in its own
// copy of the test state. It leaves with status 2 instead, which the parent finds through waitpid.
void child_send(int fd) {
    if (write(fd, "x", 1) != 1)
        _exit(2);
}

void child_wait(int fd) {
    char ch;
    if (read(fd, &ch, 1) != 1)
        _exit(2);
}

// The count includes the descriptor that the directory walk itself opens. That one is in each
// result, so compare two counts and don't read one as an absolute number.
size_t open_descriptors() {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

class dict_dbm_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { msg_exit_pause(0); }

    void SetUp() override {
        log_capture_start(log_echo::labelled);
        // Lets a failed open return a handle whose lookups report the error, which the missing
        // database test relies on. The setting is global, so TearDown clears it again for tests
        // that run later in the process.
        dict_allow_surrogate = 1;
        msg_verbose = 0;
    }

    void TearDown() override { dict_allow_surrogate = 0; }

    DICT *open_rw(int flags = DICT_FLAG_NONE) {
        return dict_dbm_open(path.c_str(), O_RDWR | O_CREAT, flags);
    }

    temp_dir tmp;
    // Must stay below tmp: members are initialized in order of declaration, and this one calls
    // tmp.
    std::string path = tmp.file("table");
};

} // namespace

TEST_F(dict_dbm_test, with_null_form_found_first_then_only_that_form) {
    raw_store(path, "with", "1", true);
    raw_store(path, "without", "2", false);

    DICT *dict = dict_dbm_open(path.c_str(), O_RDONLY, DICT_FLAG_NONE);
    // Until a lookup succeeds, the handle doesn't know which key form the file uses, so both flags
    // are set.
    EXPECT_EQ(dict->flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL),
              DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL);
    EXPECT_STREQ(dict->lookup(dict, "with"), "1");
    // The hit on "with" drops DICT_FLAG_TRY0NULL. From here on "without" is looked for as 8 bytes
    // only, and the stored 7-byte key stays hidden although it is in the file. That counts as not
    // found, not as an error.
    EXPECT_EQ(dict->flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL), DICT_FLAG_TRY1NULL);
    EXPECT_EQ(dict->lookup(dict, "without"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);

    // The other way round: the without-null form answers and stays.
    dict = dict_dbm_open(path.c_str(), O_RDONLY, DICT_FLAG_NONE);
    EXPECT_STREQ(dict->lookup(dict, "without"), "2");
    EXPECT_EQ(dict->flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL), DICT_FLAG_TRY0NULL);
    EXPECT_EQ(dict->lookup(dict, "with"), nullptr);
    EXPECT_EQ(dict->stat_fd >= 0 && dict->lock_fd >= 0 && dict->stat_fd != dict->lock_fd, true);
    // The files belong to the user who runs the test, so the expected owner status differs between
    // root and others.
    EXPECT_EQ(dict->owner.status, getuid() ? DICT_OWNER_UNTRUSTED : DICT_OWNER_TRUSTED);
    dict->close(dict);
}

TEST_F(dict_dbm_test, writes_store_the_with_null_form_and_fold) {
    DICT *dict = open_rw(DICT_FLAG_FOLD_FIX);
    EXPECT_EQ(dict->update(dict, "Key", "Value"), DICT_STAT_SUCCESS);
    // A write settles the key form just as a successful lookup does: with both forms still
    // possible, it picks the one with the null byte.
    EXPECT_EQ(dict->flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL), DICT_FLAG_TRY1NULL);
    EXPECT_STREQ(dict->lookup(dict, "KEY"), "Value");
    dict->close(dict);

    DBM *dbm = dbm_open(const_cast<char *>(path.c_str()), O_RDONLY, 0);
    // Reads behind the table's back: size 4 is "key" plus its null byte, and the key is lower case
    // because "Key" was folded before it was stored.
    datum value = dbm_fetch(dbm, datum{.dptr = const_cast<char *>("key"), .dsize = 4});
    ASSERT_NE(value.dptr, nullptr);
    // The length 6 makes the expected string include the null byte. The value keeps its capital,
    // since only keys are folded.
    EXPECT_EQ(std::string(value.dptr, value.dsize), std::string("Value", 6));
    dbm_close(dbm);
}

TEST_F(dict_dbm_test, duplicate_rules) {
    struct {
        int flags;
        int status;
        const char *value;
        bool warns;
    } cases[] = {
        {DICT_FLAG_WARN_DUP, DICT_STAT_FAIL, "old", true},
        {DICT_FLAG_IGNORE_DUP, DICT_STAT_FAIL, "old", false},
        {DICT_FLAG_REPLACE, DICT_STAT_SUCCESS, "new", false},
    };

    for (const auto &c : cases) {
        // Each case needs an empty table, or the first update of "k" would already be a duplicate.
        unlink((path + ".dir").c_str());
        unlink((path + ".pag").c_str());
        log_capture_clear();
        DICT *dict = open_rw(c.flags);
        ASSERT_EQ(dict->update(dict, "k", "old"), DICT_STAT_SUCCESS);
        EXPECT_EQ(dict->update(dict, "k", "new"), c.status) << c.flags;
        EXPECT_STREQ(dict->lookup(dict, "k"), c.value) << c.flags;
        std::vector<std::string> want;
        if (c.warns)
            want.push_back("warning: " + path + ": duplicate entry: \"k\"");
        EXPECT_EQ(logged_labelled(), want) << c.flags;
        dict->close(dict);
    }

    // Without a duplicate flag the second store is fatal and ends the process with status 1, so it
    // needs a child. The key is a duplicate because the last case above left "k" in the files.
    child_result r = run_in_child([&] {
        DICT *dict = open_rw();
        dict->update(dict, "k", "newer");
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: " + path + ": duplicate entry: \"k\""), std::string::npos)
        << r.err;
}

TEST_F(dict_dbm_test, delete_and_sequence) {
    DICT *dict = open_rw();
    for (const char *key : {"a", "b", "c"})
        ASSERT_EQ(dict->update(dict, key, "v"), DICT_STAT_SUCCESS);
    // Deleting an absent key gives DICT_STAT_FAIL with no error set, which lets callers tell it
    // from a table that failed.
    EXPECT_EQ(dict->del(dict, "missing"), DICT_STAT_FAIL);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_EQ(dict->del(dict, "b"), DICT_STAT_SUCCESS);
    EXPECT_EQ(dict->lookup(dict, "b"), nullptr);

    // Counts visits per key, so both a repeated key and a skipped one make the comparison fail.
    std::map<std::string, int> seen;
    const char *key;
    const char *value;
    int func = DICT_SEQ_FUN_FIRST;
    while (dict->sequence(dict, func, &key, &value) == DICT_STAT_SUCCESS) {
        seen[key]++;
        EXPECT_STREQ(value, "v");
        func = DICT_SEQ_FUN_NEXT;
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 1}, {"c", 1}}));
    // A further step past the end must fail again and not start over at the first key.
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_NEXT, &key, &value), DICT_STAT_FAIL);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
}

TEST_F(dict_dbm_test, missing_database_gives_surrogate) {
    for (int flags : {DICT_FLAG_NONE, DICT_FLAG_LOCK}) {
        log_capture_clear();
        DICT *dict = dict_dbm_open(tmp.file("none").c_str(), O_RDONLY, flags);
        EXPECT_EQ(dict->lookup(dict, "k"), nullptr);
        EXPECT_EQ(dict->error, DICT_ERR_RETRY);
        // The locked open names just the .dir file in its message, the unlocked one the pair. The
        // choice relies on DICT_FLAG_NONE being zero.
        std::string reason = flags ? "open database " + tmp.file("none") + ".dir"
                                   : "open database " + tmp.file("none") + ".{dir,pag}";
        EXPECT_EQ(logged_labelled().at(0), "error: " + reason + ": No such file or directory");
        dict->close(dict);
    }
}

TEST_F(dict_dbm_test, locked_reader_waits_for_writer_process) {
    DICT *setup = open_rw();
    setup->update(setup, "other", "x");
    setup->close(setup);
    // Sets the file back in time so that the child's write gives it a clearly newer time than the
    // reader saw at its open.
    set_mtime(path + ".pag", time(nullptr) - 60);

    DICT *reader = dict_dbm_open(path.c_str(), O_RDONLY, DICT_FLAG_LOCK);
    EXPECT_EQ(reader->lookup(reader, "k"), nullptr);

    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Holds the table's exclusive lock while it writes, slowly.
        DICT *writer = dict_dbm_open(path.c_str(), O_RDWR, DICT_FLAG_NONE);
        if (myflock(writer->lock_fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
            _exit(1);
        // Sent only once the lock is held. Sent earlier, it would let the parent look before there
        // was anything to wait for.
        child_send(to_parent[1]);
        // Leaves the parent 200 ms to reach its lookup. A reader that didn't wait for the lock
        // would then find no "k", since the update comes after the sleep.
        usleep(200000);
        writer->update(writer, "k", "written under lock");
        _exit(0); // the lock goes with the process
    }
    wait_byte(to_parent[0]);
    EXPECT_STREQ(reader->lookup(reader, "k"), "written under lock");
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(to_parent[0]);
    close(to_parent[1]);
    reader->close(reader);
}

TEST_F(dict_dbm_test, reader_sees_other_process_updates_at_next_lookup) {
    for (int flags : {DICT_FLAG_NONE, DICT_FLAG_LOCK}) {
        unlink((path + ".dir").c_str());
        unlink((path + ".pag").c_str());
        DICT *setup = open_rw();
        setup->update(setup, "old", "value");
        setup->close(setup);
        time_t built = time(nullptr) - 60;
        set_mtime(path + ".pag", built);

        DICT *reader = dict_dbm_open(path.c_str(), O_RDONLY, flags);
        EXPECT_STREQ(reader->lookup(reader, "old"), "value");
        EXPECT_EQ(reader->lookup(reader, "k"), nullptr);

        // The writer changes "k" twice in quick succession (same size,
        // usually the same time stamp); the reader looks in between.
        int to_parent[2], to_child[2];
        // One pipe for each direction, made before the fork so that both processes have them. The
        // turns are: child writes v1, parent reads; child writes v2, parent reads; child writes
        // v3, parent reads.
        ASSERT_EQ(pipe(to_parent), 0);
        ASSERT_EQ(pipe(to_child), 0);
        pid_t pid = fork();
        if (pid == 0) {
            DICT *writer = dict_dbm_open(path.c_str(), O_RDWR, flags | DICT_FLAG_REPLACE);
            writer->update(writer, "k", "v1");
            for (int i = 0; i < 50; i++) // enough keys to grow the file
                writer->update(writer, ("key" + std::to_string(i)).c_str(), "filler");
            // The reader has already fetched "old", so an answer from what its handle still holds
            // in memory would be "value".
            writer->update(writer, "old", "changed");
            child_send(to_parent[1]);
            child_wait(to_child[0]);
            writer->update(writer, "k", "v2");
            child_send(to_parent[1]);
            // Holds back v3 until the parent has checked v2; without this wait the reader could
            // find v3 too early.
            child_wait(to_child[0]);
            writer->update(writer, "k", "v3");
            child_send(to_parent[1]);
            writer->close(writer);
            _exit(0);
        }
        wait_byte(to_parent[0]);
        EXPECT_STREQ(reader->lookup(reader, "k"), "v1") << flags;
        EXPECT_STREQ(reader->lookup(reader, "old"), "changed") << flags;
        // The last filler key shows that the reader also finds entries added while the file grew
        // after its open.
        EXPECT_STREQ(reader->lookup(reader, "key49"), "filler") << flags;
        send_byte(to_child[1]);
        wait_byte(to_parent[0]);
        EXPECT_STREQ(reader->lookup(reader, "k"), "v2") << flags;
        send_byte(to_child[1]);
        wait_byte(to_parent[0]);
        EXPECT_STREQ(reader->lookup(reader, "k"), "v3") << flags;
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
            close(fd);
        // Replacing the handle keeps the change check on the open's time.
        EXPECT_EQ(reader->mtime, built);
        reader->close(reader);
    }
}

TEST_F(dict_dbm_test, sequence_continues_across_a_reopen) {
    DICT *dict = open_rw(DICT_FLAG_REPLACE);
    for (int i = 0; i < 20; i++)
        dict->update(dict, ("k" + std::to_string(i)).c_str(), "v");
    // The writes above are fresh: every step below replaces the handle.
    std::map<std::string, int> seen;
    const char *key;
    const char *value;
    // Each key is rewritten while the walk stands on it. The position in the walk has to survive
    // the change of handle: starting over would count a key twice, losing the place would leave
    // fewer than 20.
    for (int func = DICT_SEQ_FUN_FIRST; dict->sequence(dict, func, &key, &value) == 0;
         func = DICT_SEQ_FUN_NEXT) {
        seen[key]++;
        dict->update(dict, key, "w");
    }
    EXPECT_EQ(seen.size(), 20u);
    for (const auto &[k, count] : seen)
        EXPECT_EQ(count, 1) << k;
    dict->close(dict);
}

TEST_F(dict_dbm_test, reopen_under_lock_leaks_no_descriptor) {
    DICT *dict = open_rw(DICT_FLAG_LOCK | DICT_FLAG_REPLACE);
    dict->update(dict, "k", "v"); // fresh: the next access reopens

    // The replaced .dir descriptor stays open until the lock is released.
    size_t before = open_descriptors();
    const char *key;
    const char *value;
    // A single access that has to reopen while it holds the lock. Once it returns, the old
    // handle's descriptors must be gone, so the count is the same as before the call.
    EXPECT_EQ(dict->sequence(dict, DICT_SEQ_FUN_FIRST, &key, &value), DICT_STAT_SUCCESS);
    EXPECT_EQ(open_descriptors(), before);
    dict->close(dict);
}

TEST_F(dict_dbm_test, renamed_pag_is_reported_as_changed) {
    DICT *setup = open_rw();
    setup->update(setup, "k", "v");
    setup->close(setup);
    set_mtime(path + ".pag", time(nullptr) - 60);

    DICT *dict = dict_dbm_open(path.c_str(), O_RDONLY, DICT_FLAG_LOCK);
    dict_register("aliases", dict);
    // The starting point: a table that nobody touched must not be reported, or the check after the
    // rename would prove nothing.
    EXPECT_EQ(dict_changed_name(), nullptr);

    std::string fresh = tmp.file("fresh");
    raw_store(fresh, "k", "new", true);
    // Gives the new file about the same age as the old one, so that its time hardly sets the two
    // apart. The rename takes the old .pag's name away while the open table still holds its
    // descriptor.
    set_mtime(fresh + ".pag", time(nullptr) - 60);
    ASSERT_EQ(rename((fresh + ".pag").c_str(), (path + ".pag").c_str()), 0);
    ASSERT_EQ(rename((fresh + ".dir").c_str(), (path + ".dir").c_str()), 0);
    ASSERT_NE(dict_changed_name(), nullptr);
    EXPECT_STREQ(dict_changed_name(), "aliases");
    dict_unregister("aliases");
}

TEST_F(dict_dbm_test, warns_when_older_than_source) {
    raw_store(path, "k", "v", true);
    // The source file has the bare path, beside the .dir and .pag files that raw_store made.
    write_file(path, "k v\n");
    time_t now = time(nullptr);
    // All cases compare with this time. A source at now - 500 is newer than the table and draws
    // the warning; at now - 2000 it is older and doesn't; at now - 50 it is newer but too recent
    // to count.
    set_mtime(path + ".pag", now - 1000);

    struct {
        time_t source_time;
        int flags;
        bool warns;
    } cases[] = {
        {now - 500, DICT_FLAG_LOCK, true},
        {now - 500, DICT_FLAG_NONE, false}, // only checked with locks
        {now - 50, DICT_FLAG_LOCK, false},  // a rebuild may be under way
        {now - 2000, DICT_FLAG_LOCK, false},
    };

    for (const auto &c : cases) {
        set_mtime(path, c.source_time);
        log_capture_clear();
        DICT *dict = dict_dbm_open(path.c_str(), O_RDONLY, c.flags);
        std::vector<std::string> want;
        if (c.warns)
            want.push_back("warning: database " + path + ".dir is older than source file " + path);
        EXPECT_EQ(logged_labelled(), want) << c.source_time - now;
        dict->close(dict);
    }
}

TEST_F(dict_dbm_test, debug_wrapper_and_registry_type) {
    raw_store(path, "k", "v", true);
    DICT *dict = dict_open(("dbm:" + path).c_str(), O_RDONLY, DICT_FLAG_DEBUG);
    EXPECT_EQ(dict->lookup(dict, "x"), nullptr);
    // The wrapper logs under the type and name of the real table, so the line reads as if the dbm
    // table had written it.
    EXPECT_EQ(last_logged(), "dbm:" + path + " lookup: \"x\" = \"not_found\"");
    dict->close(dict);
}
