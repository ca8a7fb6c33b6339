// edit_file_test.cpp - in-place edits under a lock, with concurrent editors.
#include "edit_file.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The text may stay in the stream's buffer until edit_file_close flushes it, so the file on disk
// can still look empty after this call.
void put_text(EDIT_FILE *ep, const char *text) {
    vstream_fputs(text, ep->tmp_fp);
}

// Tells files apart by inode number; a failed fstat gives 0.
ino_t inode_of_fd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A hangup counts as readable too, so a writer that dies without a report ends the wait early; the
// caller's read then returns 0. A timeout and a poll error both give false.
bool readable_within(int fd, int timeout_ms) {
    struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&pfd, 1, timeout_ms) > 0;
}

TEST(edit_file, second_editor_waits_then_starts_over_on_a_fresh_file) {
    temp_dir dir;
    std::string path = dir.file("main.cf");
    write_file(path, "original\n");

    // From here until edit_file_close, this process holds the exclusive lock on the temporary
    // file.
    EDIT_FILE *first = edit_file_open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_NE(first, nullptr);
    ino_t first_inode = inode_of_fd(vstream_fileno(first->tmp_fp));
    put_text(first, "first\n");

    // The second editor reports, once it has its edit, the inode of its
    // temporary file and what the final file holds at that moment.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // POSIX record locks belong to a process and are not inherited across fork, so the child has
    // to compete for the lock. Two opens within one process would not block each other.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        EDIT_FILE *second = edit_file_open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        // The child leaves through _exit so that it never runs the test runner's remaining code or
        // exit handlers. Status 1 means the open failed, 2 that the close failed.
        if (second == nullptr)
            _exit(1);
        std::string note =
            std::to_string(inode_of_fd(vstream_fileno(second->tmp_fp))) + " " + read_file(path);
        (void)!write(report[1], note.data(), note.size());
        put_text(second, "second\n");
        _exit(edit_file_close(second) == 0 ? 0 : 2);
    }
    // With the parent's copy of the write end closed, the child's exit shows up as a hangup on the
    // pipe.
    close(report[1]);
    EXPECT_FALSE(readable_within(report[0], 300)) << "the second editor did not wait";

    // The rename happens before the lock is released, so the child wakes to find the temporary
    // name gone and retries with a file it creates.
    ASSERT_EQ(edit_file_close(first), 0);
    ASSERT_TRUE(readable_within(report[0], 5000));
    char buf[200];
    ssize_t len = read(report[0], buf, sizeof(buf));
    ASSERT_GT(len, 0);
    std::string note(buf, (size_t)len);
    int status;
    // Waiting for the exit ensures that the second rename is done before the final file is read
    // below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The first edit was installed whole before the second began, and the
    // second worked on a new file rather than on the installed one.
    size_t space = note.find(' ');
    ASSERT_NE(space, std::string::npos);
    // The first inode was still in use as the installed file when the second editor reported, so
    // its number could not have been reused.
    EXPECT_NE(note.substr(0, space), std::to_string(first_inode));
    EXPECT_EQ(note.substr(space + 1), "first\n");
    EXPECT_EQ(read_file(path), "second\n");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(edit_file, stale_temporary_file_of_the_wrong_kind_is_replaced) {
    temp_dir dir;
    std::string path = dir.file("table");
    std::string tmp = path + ".tmp";
    std::string other = dir.file("other");

    struct stale_case {
        const char *name;
        mode_t mode;
        bool hard_link;
    };

    // Each entry fails a different part of the check on the locked file. The set-id case needs the
    // 07777 mask: 04600 & 0777 is 0600 and would pass as a good mode.
    constexpr stale_case cases[] = {
        {"mode 0644", 0644, false},
        {"second hard link", 0600, true},
        {"set-id bit", 04600, false},
    };
    for (const stale_case &c : cases) {
        write_file(tmp, "stale\n");
        ASSERT_EQ(chmod(tmp.c_str(), c.mode), 0);
        if (c.hard_link) {
            ASSERT_EQ(link(tmp.c_str(), other.c_str()), 0);
        }
        // Held open, so that its inode number cannot be reused.
        int stale_fd = open(tmp.c_str(), O_RDONLY);
        ino_t stale_inode = inode_of_fd(stale_fd);

        // The final mode 0640 differs from the 0600 of the temporary file and from the stale
        // modes, so the mode check below shows that edit_file_close applied it.
        EDIT_FILE *ep = edit_file_open(path.c_str(), O_CREAT | O_WRONLY, 0640);
        ASSERT_NE(ep, nullptr) << c.name;
        EXPECT_NE(inode_of_fd(vstream_fileno(ep->tmp_fp)), stale_inode) << c.name;
        put_text(ep, "new\n");
        ASSERT_EQ(edit_file_close(ep), 0) << c.name;
        close(stale_fd);

        EXPECT_EQ(read_file(path), "new\n") << c.name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        if (c.hard_link) {
            // Only the temporary name was unlinked, and truncation comes after the checks, so the
            // data under the other name survives.
            EXPECT_EQ(read_file(other), "stale\n") << "a linked file was changed";
            unlink(other.c_str());
        }
    }
}

TEST(edit_file, link_planted_at_the_temporary_name_is_never_installed) {
    temp_dir dir;
    std::string path = dir.file("main.cf");
    std::string victim = dir.file("victim");
    write_file(path, "original\n");
    write_file(victim, "victim\n");
    // With mode 0600 and a single link, the target would pass the mode and link count checks,
    // which leaves the refusal to the handling of the link itself.
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0); // what the editor expects to find
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

    errno = 0;
    EXPECT_EQ(edit_file_open(path.c_str(), O_CREAT | O_WRONLY, 0644), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(victim), "victim\n");
    EXPECT_EQ(read_file(path), "original\n");
}

TEST(edit_file, cleanup_abandons_the_edit) {
    temp_dir dir;
    std::string path = dir.file("main.cf");
    write_file(path, "original\n");

    // O_TRUNC is masked out of the open; truncation waits until the lock is held and the file is
    // checked.
    EDIT_FILE *ep = edit_file_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_NE(ep, nullptr);
    put_text(ep, "half");
    edit_file_cleanup(ep);
    EXPECT_EQ(read_file(path), "original\n");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    errno = 0;
    // The missing directory makes the first open fail, which returns at once instead of retrying,
    // with errno preserved across the release of the handle.
    EXPECT_EQ(edit_file_open(dir.file("nodir/x").c_str(), O_CREAT | O_WRONLY, 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
