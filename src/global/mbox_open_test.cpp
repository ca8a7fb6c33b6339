// mbox_open_test.cpp - mailbox locks against competing processes, the
// refusals, and what each failure reports.
#include "argv.h"
#include "dot_lockfile.h"
#include "ids_test_support.h"
#include "log_capture.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "mbox_open.h"
#include "myflock.h"
#include "pipe_fds.h"
#include "queue_content.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process that holds a lock on a mailbox until it is told to let go.
class competing_locker {
public:
    // Runs hold (which takes the lock) in a child, and returns once the
    // child holds it. When the child is told to let go, it runs release.
    template <typename Hold, typename Release> competing_locker(Hold hold, Release release) {
        // Both pipes exist before the fork, so parent and child share them: ready_ carries the
        // news that the lock is held, go_ the order to let it go.
        pid_ = fork();
        if (pid_ == 0) {
            // The child must close its own copy of this end. Otherwise its read from go_ would not
            // see end of file when the parent closes the other copy.
            go_.close_writer();
            hold();
            // Sent only after hold() has returned, so the parent does not go on before the lock is
            // taken.
            char ch = 'L';
            (void)!write(ready_.wr, &ch, 1);
            (void)!read(go_.rd, &ch, 1);
            // Reached when the read above ends, which happens as the parent closes its end of go_.
            release();
            // Leaves without running destructors, so the child does not clean up the fixture that
            // it shares with the parent.
            _exit(0);
        }
        char ch;
        if (read(ready_.rd, &ch, 1) != 1)
            abort();
    }

    // Also runs when an assertion leaves the test early, so the child is released and reaped.
    ~competing_locker() { let_go(); }

    void let_go() {
        // A second call does nothing, since the first one sets pid_ to -1. That lets a test call
        // let_go() before the destructor does.
        if (pid_ <= 0)
            return;
        // Closing the pipe is the signal itself; no byte is written.
        go_.close_writer();
        int status;
        // Waits for the child to end, so on return its release step has run and its kernel locks
        // are gone.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pipe_fds ready_, go_;
    pid_t pid_ = -1;
};

class MboxOpen : public ::testing::Test {
protected:
    temp_dir dir;
    std::string path = dir.file("mailbox");
    std::string lock_path = path + ".lock";
    DSN_BUF *why = dsb_create();

    // One try makes a held lock fail at once, and the high stale limit keeps a fresh lock file
    // from being taken for an abandoned one. Tests that need retries or stale files change these
    // values themselves.
    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_FATAL);
        var_flock_tries = 1;
        var_flock_delay = 1;
        var_flock_stale = 500;
    }

    void TearDown() override { dsb_free(why); }

    // An empty mbox means the fixture's own mailbox. The default status "5.2.0" differs from the
    // "4.2.0" of a busy mailbox, so a test can tell the two apart. Within the class this name
    // hides the system call, which the tests reach as ::open.
    MBOX *open(int lock_style, const std::string &mbox = "") {
        return mbox_open((mbox.empty() ? path : mbox).c_str(), O_APPEND | O_WRONLY | O_CREAT, 0600,
                         nullptr, (uid_t)-1, (gid_t)-1, lock_style, "5.2.0", why);
    }

    // mbox_release() does not close the stream, so it is closed here, and first: the lock file
    // still stands while the mailbox is being closed.
    static void close_mbox(MBOX *mp) {
        vstream_fclose(mp->fp);
        mbox_release(mp);
    }
};

// Uses the steady clock, which a change of the system time does not affect.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(MboxOpen, takes_and_releases_both_locks) {
    MBOX *mp = open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK);
    ASSERT_NE(mp, nullptr) << vstring_str(why->reason);
    EXPECT_EQ(mp->locked, MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK);
    EXPECT_EQ(access(lock_path.c_str(), F_OK), 0);
    // mbox_open() marks the descriptor close-on-exec, so a program started during delivery does
    // not inherit the mailbox.
    EXPECT_EQ(fcntl(vstream_fileno(mp->fp), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close_mbox(mp);
    EXPECT_NE(access(lock_path.c_str(), F_OK), 0);
}

TEST_F(MboxOpen, a_held_kernel_lock_defers_at_once) {
    // The mailbox has to exist beforehand, because the child opens it without O_CREAT.
    write_file(path, "");
    int fd = -1;
    competing_locker locker(
        [&] {
            // Sets the child's copy of fd only. The descriptor stays open until the child exits,
            // which drops the record lock, so the release step can be empty.
            fd = ::open(path.c_str(), O_RDWR);
            myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE);
        },
        [] {});
    auto start = std::chrono::steady_clock::now();
    // The lock file is free and is taken first; then the kernel lock fails. mbox_open() has to
    // remove the lock file again, which is checked below.
    EXPECT_EQ(open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK), nullptr);
    // One attempt: no pause of deliver_lock_delay.
    EXPECT_LT(seconds_since(start), 0.4);
    EXPECT_STREQ(vstring_str(why->status), "4.2.0");
    EXPECT_STREQ(vstring_str(why->reason),
                 "unable to lock for exclusive access: Resource temporarily unavailable");
    EXPECT_NE(access(lock_path.c_str(), F_OK), 0) << "lock file left behind";
    locker.let_go();
    MBOX *mp = open(MBOX_STYLE_FCNTL);
    ASSERT_NE(mp, nullptr);
    close_mbox(mp);
}

TEST_F(MboxOpen, a_held_lock_file_defers_at_once) {
    competing_locker locker([&] { dot_lockfile(path.c_str(), nullptr); },
                            [&] { dot_unlockfile(path.c_str()); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK), nullptr);
    EXPECT_LT(seconds_since(start), 0.4);
    // An existing lock file is reported as EAGAIN, which mbox_dsn() turns into "4.2.0" instead of
    // the default "5.2.0".
    EXPECT_STREQ(vstring_str(why->status), "4.2.0");
    EXPECT_EQ(std::string(vstring_str(why->reason)),
              "unable to create lock file " + lock_path + ": File exists");
    // The lock file is taken before the mailbox is opened, so the O_CREAT of the open is not
    // reached.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "mailbox created without its lock";
    locker.let_go();
    MBOX *mp = open(MBOX_STYLE_DOTLOCK);
    ASSERT_NE(mp, nullptr);
    close_mbox(mp);
}

TEST_F(MboxOpen, slow_stale_lock_file_is_broken) {
    write_file(lock_path, "");
    // Lets the file grow older than the limit of one second set below. Two tries leave room to
    // create the lock file after the old one is removed.
    sleep(2);
    var_flock_stale = 1;
    var_flock_tries = 2;
    MBOX *mp = open(MBOX_STYLE_DOTLOCK);
    ASSERT_NE(mp, nullptr) << vstring_str(why->reason);
    EXPECT_EQ(mp->locked, MBOX_STYLE_DOTLOCK);
    close_mbox(mp);
}

TEST_F(MboxOpen, slow_stale_lock_file_that_cannot_be_removed_defers) {
    // Root is needed to own the lock file and to switch to another user in the child.
    require_root();
    // A sticky directory and a lock file of root's: nobody cannot remove it.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    write_file(lock_path, "");
    sleep(2);
    var_flock_stale = 1;
    var_flock_tries = 2;
    // A child, because the test process could not get its root rights back after setuid().
    child_result r = run_in_child([&] {
        struct passwd *pw = getpwnam("nobody");
        // The group goes first: after setuid() the process has no right left to change it. Exit
        // status 3 marks a failed setup.
        if (pw == nullptr || setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
            _exit(3);
        MBOX *mp = open(MBOX_STYLE_DOTLOCK);
        printf("%s %s\n%s", mp ? "opened" : vstring_str(why->status), vstring_str(why->reason),
               logged_with_levels().c_str());
        // _exit() does not flush stdio buffers, so without this the parent could get no output.
        fflush(stdout);
        _exit(0);
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    // The status and reason tell of the lock file that exists; the failed removal appears only as
    // a warning in the log.
    EXPECT_EQ(r.out, "4.2.0 unable to create lock file " + lock_path + ": File exists\n" +
                         "1:cannot remove stale lock file " + lock_path +
                         ": Operation not permitted\n");
}

TEST_F(MboxOpen, soft_lock_file_failure_only_warns) {
    // A mailbox name that leaves no room for ".lock".
    std::string long_path = dir.file(std::string(252, 'm'));
    // The name has 252 characters. With ".lock" it would have 257, over the usual limit of 255, so
    // the mailbox can be created but its lock file cannot.
    MBOX *mp = open(MBOX_STYLE_DOTLOCK | MBOX_STYLE_DOTLOCK_SOFT | MBOX_STYLE_FCNTL, long_path);
    ASSERT_NE(mp, nullptr);
    // No dotlock bit, so mbox_release() will not try to remove a lock file that was not made.
    EXPECT_EQ(mp->locked, MBOX_STYLE_FCNTL);
    EXPECT_NE(last_logged().find("unable to create lock file"), std::string::npos) << last_logged();
    close_mbox(mp);

    // Without the soft flag the same failure is final. Its errno has no case of its own in
    // mbox_dsn(), so the default status is reported.
    EXPECT_EQ(open(MBOX_STYLE_DOTLOCK | MBOX_STYLE_FCNTL, long_path), nullptr);
    EXPECT_STREQ(vstring_str(why->status), "5.2.0");
    EXPECT_NE(std::string(vstring_str(why->reason)).find("File name too long"), std::string::npos);
}

TEST_F(MboxOpen, slow_mailbox_linked_while_waiting_for_the_lock) {
    write_file(path, "");
    pipe_fds ready;
    // The lock holder links the mailbox and lets go while this process
    // waits between attempts.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE);
        (void)!write(ready.wr, "L", 1);
        // Holds the lock for 0.2 seconds after reporting it, time for the parent to fail its first
        // attempt and start waiting.
        usleep(200000);
        (void)!link(path.c_str(), dir.file("other").c_str());
        // The record lock goes with the process, after the link is made, so the parent gets the
        // lock on a file that already has two names.
        _exit(0);
    }
    char ch;
    ASSERT_EQ(read(ready.rd, &ch, 1), 1);
    // More than one try is needed here, since the first one meets the held lock.
    var_flock_tries = 3;
    EXPECT_EQ(open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK), nullptr);
    waitpid(holder, nullptr, 0);
    // With the second name the link count is 2, and mbox_open() accepts only 1 after locking. It
    // reports that as EAGAIN, hence "4.2.0".
    EXPECT_STREQ(vstring_str(why->status), "4.2.0");
    EXPECT_STREQ(vstring_str(why->reason), "target file status changed unexpectedly");
    EXPECT_EQ(last_logged(), path + ": file status changed unexpectedly");
    EXPECT_NE(access(lock_path.c_str(), F_OK), 0);
}

TEST_F(MboxOpen, dev_null_takes_no_lock) {
    require_root();
    MBOX *mp = open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK, "/dev/null");
    ASSERT_NE(mp, nullptr) << vstring_str(why->reason);
    // Not a regular file, so mbox_open() skips both the lock file and the kernel locks.
    EXPECT_EQ(mp->locked, 0);
    EXPECT_NE(access("/dev/null.lock", F_OK), 0);
    close_mbox(mp);
}

TEST_F(MboxOpen, refusals_report_the_default_status) {
    // The link points to a file that does not exist. The open must neither follow it nor create
    // the target, and the lock file taken before must be gone afterwards.
    symlink(dir.file("elsewhere").c_str(), path.c_str());
    EXPECT_EQ(open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK), nullptr);
    EXPECT_STREQ(vstring_str(why->status), "5.2.0");
    EXPECT_NE(access(lock_path.c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0);
}

TEST_F(MboxOpen, owner_of_a_new_mailbox_minus_one_is_none) {
    require_root();
    user_ids nobody = nobody_ids();

    struct owner_case {
        uid_t uid;
        gid_t gid;
        uid_t want_uid;
        gid_t want_gid;
    };

    // An id of -1 leaves that half of the ownership as the process creates it; for instance,
    // nobody's uid with a gid of -1 gives nobody's uid and the effective group.
    for (const owner_case &c : {owner_case{nobody.uid, nobody.gid, nobody.uid, nobody.gid},
                                owner_case{nobody.uid, (gid_t)-1, nobody.uid, getegid()},
                                owner_case{(uid_t)-1, nobody.gid, geteuid(), nobody.gid},
                                owner_case{(uid_t)-1, (gid_t)-1, geteuid(), getegid()}}) {
        // Each case needs a mailbox that does not exist yet, as the owner is applied to a new one.
        unlink(path.c_str());
        struct stat st;
        MBOX *mp = mbox_open(path.c_str(), O_APPEND | O_WRONLY | O_CREAT, 0600, &st, c.uid, c.gid,
                             MBOX_STYLE_FCNTL, "5.2.0", why);
        ASSERT_NE(mp, nullptr) << vstring_str(why->reason);
        close_mbox(mp);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
    }
}

// EACCES stands for the errors without a case of their own, which return the default passed in.
TEST(mbox_dsn, by_error) {
    struct dsn_case {
        int err;
        const char *dsn;
    };

    for (const dsn_case &c :
         {dsn_case{EAGAIN, "4.2.0"}, dsn_case{ESTALE, "4.2.0"}, dsn_case{ENOSPC, "4.3.0"},
          dsn_case{EDQUOT, "5.2.2"}, dsn_case{EFBIG, "5.2.2"}, dsn_case{EACCES, "5.0.0"}})
        EXPECT_STREQ(mbox_dsn(c.err, "5.0.0"), c.dsn) << c.err;
}

TEST(mbox_conf, lock_words) {
    log_capture_start(log_echo::labelled, MSG_FATAL);
    EXPECT_EQ(mbox_lock_mask("fcntl, dotlock"), MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK);
    // Blanks and line ends around a word are delimiters, not part of it.
    EXPECT_EQ(mbox_lock_mask("\tdotlock\r\n"), MBOX_STYLE_DOTLOCK);
    ARGV *names = mbox_lock_names();
    ASSERT_EQ(names->argc, 2);
    EXPECT_STREQ(names->argv[0], "fcntl");
    EXPECT_STREQ(names->argv[1], "dotlock");
    argv_free(names);
    // An unknown word is fatal, so it is tried in a child, which ends with status 1.
    child_result r = run_in_child([] { mbox_lock_mask("fcntl,flock"); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("unknown mailbox_delivery_lock value \"flock\" in \"fcntl,flock\""),
              std::string::npos)
        << r.err;
}

// Processes that deliver to one mailbox at the same time, each retrying
// a busy mailbox itself, leave every message whole and separate.
TEST_F(MboxOpen, concurrent_deliveries_stay_whole) {
    constexpr int processes = 4, messages = 25;
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each process has its own queue file, so the mailbox is the only file they compete
            // for.
            std::string queue_path = dir.file("queue" + std::to_string(p));
            std::vector<std::string> lines(20, "process " + std::to_string(p));
            for (int m = 0; m < messages; m++) {
                MBOX *mp;
                // With a single try per call, a busy mailbox gives null at once; the loop yields
                // the processor and asks again.
                while ((mp = open(MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK)) == nullptr)
                    sched_yield();
                VSTREAM *src = open_queue_content(queue_path, content_of_lines(lines));
                int status = mail_copy(
                    "", "", "", src, mp->fp,
                    MAIL_COPY_TO_FILE | MAIL_COPY_FROM_LINE | MAIL_COPY_END_BLANK, "\n", why);
                mbox_release(mp);
                vstream_fclose(src);
                // Checked after the lock file is removed, so a failed copy does not leave the
                // other processes waiting for it.
                if (status != 0)
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string mbox = read_file(path);
    // Each message: the From line, 20 lines of one process, an empty line.
    size_t pos = 0;
    int count = 0;
    // Walks the mailbox message by message; pos stands at the start of a message on each round.
    while (pos < mbox.size()) {
        ASSERT_EQ(mbox.compare(pos, 5, "From "), 0) << "at " << pos;
        // Steps past the From line to the first body line.
        pos = mbox.find('\n', pos) + 1;
        // The first body line names the writer, and all 20 lines must equal it, so a line from
        // another process in between fails the comparison.
        std::string line = mbox.substr(pos, mbox.find('\n', pos) - pos);
        for (int i = 0; i < 20; i++) {
            ASSERT_EQ(mbox.compare(pos, line.size() + 1, line + "\n"), 0) << "at " << pos;
            pos += line.size() + 1;
        }
        // The empty line that MAIL_COPY_END_BLANK puts after each message.
        ASSERT_EQ(mbox[pos], '\n');
        pos++;
        count++;
    }
    // 4 processes with 25 messages each make 100; a lower count would mean that a delivery was
    // overwritten.
    EXPECT_EQ(count, processes * messages);
}

} // namespace
