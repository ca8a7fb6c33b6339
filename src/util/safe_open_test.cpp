// safe_open_test.cpp - refusals and accepted opens of safe_open().
#include "safe_open.h"
#include "test_support.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one try_open() call left behind, copied out so that a test can check it after the stream
// and the message buffer are gone.
struct open_result {
    bool opened;
    int err;
    std::string why;
    std::string content;
};

// Opens path with safe_open(), reads at most 100 bytes in one call and closes the stream again. A
// file that is created gets mode 0640 less the umask. The default ids are the value that chown()
// takes as "leave unchanged".
open_result try_open(const std::string &path, int flags, struct stat *st = nullptr,
                     uid_t user = (uid_t)-1, gid_t group = (gid_t)-1) {
    VSTRING *why = vstring_alloc(100);
    // Cleared so that an error left by earlier setup calls can't pass for one from safe_open().
    errno = 0;
    VSTREAM *fp = safe_open(path.c_str(), flags, 0640, st, user, group, why);
    // errno has to be picked up here, because the read and the close below may change it. The
    // message text is copied too, since its buffer is freed before the return.
    open_result result{fp != nullptr, errno, vstring_str(why), ""};
    if (fp != nullptr) {
        char buf[100];
        // At end of file or on a failed read n is not positive, and content stays empty.
        ssize_t n = vstream_fread(fp, buf, sizeof(buf));
        if (n > 0)
            result.content.assign(buf, (size_t)n);
        vstream_fclose(fp);
    }
    vstring_free(why);
    return result;
}

// The tests need some user id other than root's; 65534 serves where the password database has no
// such entry.
uid_t nobody_uid() {
    struct passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// Builds the expected message with the system's own wording for the error, so that the comparison
// does not depend on the C library's texts.
std::string reason(const char *text, int err) {
    return std::string(text) + strerror(err);
}

// Each test gets its own fixture object, and so a new directory with a new root-owned target that
// holds "content".
class safe_open_test : public testing::Test {
protected:
    temp_dir dir;
    // Must stay below dir: members are initialized in the order of declaration, and this one calls
    // dir.file().
    std::string target = dir.file("target");

    void SetUp() override {
        // Giving links and files to another user takes root, and the accepted cases rely on files
        // and links that root owns.
        require_root();
        write_file(target, "content");
    }

    // A root-owned directory with the given mode, below the test directory.
    std::string subdir(const char *name, mode_t mode) {
        std::string path = dir.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        // The mode given to mkdir() is cut down by the umask; with umask 022 a wanted 0775 would
        // become 0755, and the group-writable case would test nothing. chmod() sets the exact
        // bits.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(safe_open_test, refuses_files_that_could_trick_a_privileged_writer) {
    struct refusal {
        const char *name;
        // Called by the loop just before its own open, so the cases run in table order within one
        // shared directory and need distinct file names.
        std::function<std::string()> setup; // returns the path to open
        int flags;
        int err;
        std::string why;
    };

    const refusal cases[] = {
        {"second hard link",
         [&] {
             // The extra name raises the link count to 2. O_TRUNC is among the flags so that the
             // content check at the end can show that the refusal came before truncation.
             std::string file = dir.file("linked");
             write_file(file, "linked");
             EXPECT_EQ(::link(file.c_str(), dir.file("hardlink").c_str()), 0);
             return file;
         },
         O_WRONLY | O_TRUNC, EPERM, "file has 2 hard links"},
        {"directory", [&] { return subdir("dir", 0755); }, O_RDONLY, EISDIR, "file is a directory"},
        {"link owned by a user",
         [&] {
             // lchown() changes the link itself, not the target, so the target still belongs to
             // root and only the link's owner can cause the refusal.
             std::string link = dir.file("userlink");
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
             EXPECT_EQ(lchown(link.c_str(), nobody_uid(), (gid_t)-1), 0);
             return link;
         },
         O_WRONLY | O_TRUNC, EPERM, "file is a symbolic link"},
        {"root link in a group-writable directory",
         [&] {
             // Here the link is root's, and the group write bit is what differs from the 0755
             // directory whose link is accepted in a later test.
             std::string link = subdir("groupdir", 0775) + "/link";
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
             return link;
         },
         O_RDWR, EPERM, "file is a symbolic link"},
        {"root link in a world-writable directory",
         [&] {
             // The sticky bit stops users from replacing each other's entries, yet it earns the
             // directory no exception.
             std::string link = subdir("worlddir", 01777) + "/link";
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
             return link;
         },
         O_RDONLY | O_CREAT, EPERM, "file is a symbolic link"},
        {"exclusive creation of a dangling link",
         [&] {
             // With O_CREAT and O_EXCL, open() does not follow a link in the last component: the
             // name exists, so the result is EEXIST even though the link leads nowhere.
             std::string link = dir.file("dangling");
             EXPECT_EQ(symlink(dir.file("planted").c_str(), link.c_str()), 0);
             return link;
         },
         O_WRONLY | O_CREAT | O_EXCL, EEXIST, reason("cannot create file exclusively: ", EEXIST)},
        {"creation through a dangling link",
         [&] {
             // A plain open() with O_CREAT would follow this link and create "planted"; the
             // expected ENOENT means that the missing target is reported instead.
             std::string link = dir.file("dangling2");
             EXPECT_EQ(symlink(dir.file("planted").c_str(), link.c_str()), 0);
             return link;
         },
         O_WRONLY | O_CREAT, ENOENT, reason("cannot open file: ", ENOENT)},
        {"exclusive creation of an existing file", [&] { return target; },
         O_WRONLY | O_CREAT | O_EXCL, EEXIST, reason("cannot create file exclusively: ", EEXIST)},
        {"missing file", [&] { return dir.file("missing"); }, O_RDONLY, ENOENT,
         reason("cannot open file: ", ENOENT)},
    };
    for (const refusal &c : cases) {
        // err and why are compared exactly, so a case that is refused for a different reason than
        // intended fails too.
        open_result result = try_open(c.setup(), c.flags);
        EXPECT_FALSE(result.opened) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.why, c.why) << c.name;
    }
    // Nothing was created through a planted link, nothing was truncated.
    EXPECT_NE(access(dir.file("planted").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(target), "content");
    EXPECT_EQ(read_file(dir.file("linked")), "linked");
}

// The size of 0 in st shows that the status handed back describes the file after truncation, not
// the 7 bytes it held before.
TEST_F(safe_open_test, truncates_a_file_only_once_it_is_accepted) {
    struct stat st;
    open_result accepted = try_open(target, O_RDWR | O_TRUNC, &st);
    ASSERT_TRUE(accepted.opened) << accepted.why;
    EXPECT_EQ(accepted.content, "");
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(read_file(target), "");
}

// Opens the same root-owned link twice and changes only the mode of its directory in between, so
// the directory's write permission alone decides.
TEST_F(safe_open_test, follows_only_links_that_only_the_super_user_controls) {
    std::string trusted_dir = subdir("trusted", 0755);
    std::string link = trusted_dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    open_result result = try_open(link, O_RDONLY);
    EXPECT_TRUE(result.opened) << result.why;
    EXPECT_EQ(result.content, "content");

    // Going from 0755 to 0757 adds write permission for others and nothing else.
    ASSERT_EQ(chmod(trusted_dir.c_str(), 0757), 0);
    EXPECT_FALSE(try_open(link, O_RDONLY).opened);
}

TEST_F(safe_open_test, create_only_creates_a_missing_file_and_opens_an_existing_one) {
    std::string path = dir.file("new");
    struct stat st;

    open_result created = try_open(path, O_RDWR | O_CREAT, &st);
    ASSERT_TRUE(created.opened) << created.why;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~(mode_t)umask(umask(0)));

    // Fills the file just created; the content and the size of 4 below then show that O_CREAT
    // neither truncated nor replaced it.
    write_file(path, "kept");
    open_result existing = try_open(path, O_RDONLY | O_CREAT, &st);
    ASSERT_TRUE(existing.opened) << existing.why;
    EXPECT_EQ(existing.content, "kept");
    EXPECT_EQ(st.st_size, 4);
}

TEST_F(safe_open_test, gives_a_new_file_its_owner_after_taking_its_status) {
    std::string path = dir.file("owned");
    struct stat st;

    ASSERT_TRUE(try_open(path, O_WRONLY | O_CREAT | O_EXCL, &st, nobody_uid(), 0).opened);
    EXPECT_EQ(st.st_uid, 0u) << "status is taken before the ownership change";
    struct stat now;
    // Needs a new look at the file, as st still holds the owner from before the change.
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, nobody_uid());
    EXPECT_EQ(now.st_gid, 0u);
}

TEST_F(safe_open_test, exclusive_flag_without_create_is_a_panic) {
    // The death test runs the call in a child process, so the panic does not end the test program;
    // the text is matched against the child's standard error.
    EXPECT_DEATH(try_open(target, O_RDONLY | O_EXCL),
                 "safe_open: O_EXCL flag without O_CREAT flag");
}

} // namespace
