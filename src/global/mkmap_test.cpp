// mkmap_test.cpp - table builds: dbm files and their lock, duplicates,
// the failing type, a proxy build through a scripted tablewrite service,
// and signals held off until the build is closed.
#include "attr_peer.h"
#include "clnt_stream_private.h"
#include "dict.h"
#include "dict_dbm.h"
#include "doze.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "mkmap.h"
#include "myflock.h"
#include "mymalloc.h"
#include "sigdelay.h"
#include "temp_queue_tree.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool dbm_linked = (dict_open_register(DICT_TYPE_DBM, dict_dbm_open), true);

// O_TRUNC makes a build start from an empty table, whatever an earlier one left under the same
// path.
constexpr int BUILD_FLAGS = O_RDWR | O_CREAT | O_TRUNC;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The value of key in the dbm table at path, or "<none>".
std::string dbm_value(const std::string &path, const char *key) {
    // Call this after the build is closed. Closing the table also closes a descriptor on .dir,
    // which would drop a build lock held by this same process.
    DICT *dict = dict_dbm_open(path.c_str(), O_RDONLY, DICT_FLAG_LOCK);
    const char *value = dict->lookup(dict, key);
    // The text is copied before the close, as the value belongs to the table.
    std::string result = value ? value : "<none>";
    dict->close(dict);
    return result;
}

class mkmap_test : public ::testing::Test {
protected:
    // Declared before path, whose initializer needs the directory to exist.
    temp_dir dir;
    std::string path = dir.file("aliases");

    void SetUp() override { log_capture_start(log_echo::labelled, MSG_WARN); }
};

TEST_F(mkmap_test, unsupported_type_is_fatal) {
    // A fatal error ends the process, so it is provoked in a child and judged by exit status and
    // error output.
    child_result r = run_in_child([] { mkmap_open("btree", "/x", BUILD_FLAGS, 0); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_EQ(r.err, "fatal: unsupported map type: btree\n");
}

TEST_F(mkmap_test, dbm_files_exist_and_are_locked_before_the_open) {
    // Calling the type's own function instead of mkmap_open stops halfway: files and lock are
    // there, but no table is open and no signals are held off.
    MKMAP *mkmap = mkmap_dbm_open(path.c_str());
    EXPECT_TRUE(exists(path + ".dir"));
    EXPECT_TRUE(exists(path + ".pag"));
    EXPECT_EQ(mkmap->dict, nullptr);
    // The probe needs another process, because fcntl locks do not conflict within the process that
    // owns them.
    child_result r = run_in_child([&] {
        int fd = open((path + ".dir").c_str(), O_RDWR);
        // With MYFLOCK_NOWAIT a held lock shows up as EAGAIN. Checking errno keeps a failure for
        // another reason, such as a bad descriptor, from passing as a lock.
        _exit(myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_SHARED | MYFLOCK_NOWAIT) < 0 &&
                      errno == EAGAIN
                  ? 0
                  : 1);
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    // mkmap_close would call through the null dict, so the two remaining steps are done by hand:
    // first release the lock and its file name, then free the structure.
    mkmap->after_close(mkmap);
    myfree(mkmap);
}

TEST_F(mkmap_test, dbm_build_warns_of_duplicates_and_keeps_the_first) {
    MKMAP *mkmap = mkmap_open("dbm", path.c_str(), BUILD_FLAGS, DICT_FLAG_TRY1NULL);
    EXPECT_EQ(mkmap->dict->lock_fd, -1);
    EXPECT_EQ(mkmap->dict->stat_fd, -1);
    mkmap_append(mkmap, "alpha", "first");
    // DICT_FLAG_WARN_DUP, set by mkmap_open, turns the second "alpha" into a warning. The update
    // leaves no dict error, so mkmap_append does not stop and "beta" is still stored.
    mkmap_append(mkmap, "alpha", "second");
    mkmap_append(mkmap, "beta", "b");
    mkmap_close(mkmap);
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{path + ": duplicate entry: \"alpha\""});
    EXPECT_EQ(dbm_value(path, "alpha"), "first");
    EXPECT_EQ(dbm_value(path, "beta"), "b");
}

TEST_F(mkmap_test, second_build_waits_for_the_first) {
    MKMAP *mkmap = mkmap_open("dbm", path.c_str(), BUILD_FLAGS, 0);
    mkmap_append(mkmap, "first", "1");
    // Buffered output is written out before the fork, or both processes could print it.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Signals are held off in the parent's build: not in this one.
        sigresume();
        // Without O_TRUNC the parent's entries survive this open. The child does not inherit the
        // parent's fcntl lock, so it blocks in mkmap_dbm_open until the parent closes its build.
        MKMAP *second = mkmap_open("dbm", path.c_str(), O_RDWR, 0);
        const char *last = second->dict->lookup(second->dict, "last");
        // The parent stores "last" after its pause and just before closing, so finding it shows
        // that the child got in after the close.
        bool waited = last != nullptr && strcmp(last, "done") == 0;
        mkmap_close(second);
        _exit(waited ? 0 : 1);
    }
    // 0.3 seconds for the child to reach the lock. A slower child still passes, since it then
    // simply finds the finished table.
    doze(300000);
    mkmap_append(mkmap, "last", "done");
    mkmap_close(mkmap);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(mkmap_test, build_keeps_its_lock_with_lock_and_debug_flags) {
    // fcntl locks belong to the process: the table's own shared lock at
    // open, or a reopen of the table behind the logging wrapper, would
    // each drop the build lock.
    for (int flags : {DICT_FLAG_LOCK, DICT_FLAG_DEBUG}) {
        // Each round truncates the table, so "k2" found after the second round was written by that
        // round.
        MKMAP *mkmap = mkmap_open("dbm", path.c_str(), BUILD_FLAGS, flags);
        for (int i = 0; i < 3; i++)
            mkmap_append(mkmap, ("k" + std::to_string(i)).c_str(), "v");
        // The probe runs after the appends, so a lock lost at the open or during an update would
        // show here.
        child_result r = run_in_child([&] {
            int fd = open((path + ".dir").c_str(), O_RDWR);
            _exit(myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_SHARED | MYFLOCK_NOWAIT) < 0 ? 0 : 1);
        });
        EXPECT_TRUE(r.exited_with(0)) << dict_flags_str(flags);
        mkmap_close(mkmap);
        EXPECT_EQ(dbm_value(path, "k2"), "v");
    }
}

TEST_F(mkmap_test, fail_build_stops_at_the_first_append) {
    // Opening the "fail" type succeeds; it is the update that reports an error in dict->error,
    // which mkmap_append makes fatal.
    child_result r = run_in_child([&] {
        MKMAP *mkmap = mkmap_open("fail", path.c_str(), O_RDWR, 0);
        mkmap_append(mkmap, "k", "v");
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_EQ(r.err, "fatal: fail:" + path + ": update failed\n");
}

TEST_F(mkmap_test, signal_during_build_waits_for_the_close) {
    constexpr int entries = 2000;
    child_result r = run_in_child([&] {
        MKMAP *mkmap = mkmap_open("dbm", path.c_str(), BUILD_FLAGS, 0);
        // sigdelay in mkmap_open keeps this signal pending through the appends. mkmap_close closes
        // the table before sigresume lets it through.
        kill(getpid(), SIGTERM);
        for (int i = 0; i < entries; i++)
            mkmap_append(mkmap, ("key" + std::to_string(i)).c_str(), "value");
        mkmap_close(mkmap);
        _exit(3); // not reached: the signal arrives in mkmap_close
    });
    // Death by SIGTERM, not exit status 3, shows that the signal was delayed and not lost.
    EXPECT_TRUE(r.killed_by(SIGTERM)) << r.status;
    DICT *dict = dict_dbm_open(path.c_str(), O_RDONLY, 0);
    int found = 0;
    const char *key;
    const char *value;
    // Walking the whole table counts what reached the disk: 2000 entries, every one of them
    // appended after the signal was sent.
    for (int f = DICT_SEQ_FUN_FIRST; dict->sequence(dict, f, &key, &value) == 0;
         f = DICT_SEQ_FUN_NEXT)
        found++;
    dict->close(dict);
    EXPECT_EQ(found, entries);
}

// A tablewrite service that accepts "open" and every update of one
// connection, saying each request.
void tablewrite_service(int fd) {
    // One connection is served. When the client closes it, the read yields no request and the loop
    // ends.
    VSTREAM *fp = peer_accept(fd);
    for (;;) {
        auto request = attr_peer_read0(fp);
        if (!request)
            break;
        peer_say(attr_list_text(request));
        // The reply to "open" must also carry the table's flags; an update is answered by its
        // status alone.
        if (request->front().second == "open")
            attr_peer_write0(fp, {{"status", "0"}, {"flags", std::to_string(DICT_FLAG_FIXED)}});
        else
            attr_peer_write0(fp, {{"status", "0"}});
    }
    _exit(0);
}

TEST(mkmap_proxy_test, build_goes_through_tablewrite) {
    log_capture_start(log_echo::labelled, MSG_WARN);
    temp_queue_tree tree;
    var_tablewrite_service = const_cast<char *>("tablewrite");
    var_ipc_idle_limit = 5;
    var_ipc_ttl_limit = 1000;
    clnt_stream_retry_pause(0);
    // The socket listens before the service and the client start, so the client can connect
    // whichever of them runs first.
    int write_fd = stream_listen("private/tablewrite", 10, BLOCKING);
    ASSERT_GE(write_fd, 0);
    peer_process writer(write_fd, tablewrite_service);
    child_result r = run_in_child([] {
        MKMAP *mkmap = mkmap_open("proxy", "dbm:/etc/aliases", BUILD_FLAGS, 0);
        mkmap_append(mkmap, "alpha", "beta");
        mkmap_close(mkmap);
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    std::string said = writer.finish();
    EXPECT_NE(said.find("request=open table=dbm:/etc/aliases"), std::string::npos) << said;
    // The flag set by mkmap_open after the open travels with the update. DICT_FLAG_FIXED, which
    // came from the service, is not sent back to it.
    EXPECT_NE(said.find("request=update table=dbm:/etc/aliases flags=" +
                        std::to_string(DICT_FLAG_WARN_DUP) + " key=alpha value=beta"),
              std::string::npos)
        << said;
}

} // namespace
