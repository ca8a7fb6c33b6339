// make_dirs_test.cpp - creating directory paths.
#include "make_dirs.h"
#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failed stat() is recorded but does not stop the test; the caller then gets a zeroed structure.
struct stat status_of(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(make_dirs, creates_missing_components_and_leaves_existing_ones_alone) {
    temp_dir dir;
    // Repeated and trailing slashes must not produce empty components.
    std::string path = dir.path() + "//a///b/c/";
    ASSERT_EQ(make_dirs(path.c_str(), 0755), 0);
    struct stat first = status_of(dir.file("a/b/c"));
    EXPECT_TRUE(S_ISDIR(first.st_mode));

    // Other permissions are asked for on purpose: a changed mode or inode would show that an
    // existing directory was touched.
    ASSERT_EQ(make_dirs(dir.file("a/b/c").c_str(), 0700), 0);
    struct stat again = status_of(dir.file("a/b/c"));
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(again.st_mode, first.st_mode);
}

TEST(make_dirs, file_in_the_path_is_not_a_directory) {
    temp_dir dir;
    write_file(dir.file("file"), "");
    // The file is met as the last component in the first name and as a parent in the other two.
    for (const char *name : {"file", "file/sub", "file/sub/deeper"}) {
        // Cleared so that ENOTDIR left by the previous name cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(make_dirs(dir.file(name).c_str(), 0755), -1) << name;
        EXPECT_EQ(errno, ENOTDIR) << name;
    }
}

TEST(make_dirs, new_directories_get_the_process_group) {
    // A set-group-id parent passes its own group on to new directories.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory another group needs root";
    temp_dir dir;
    std::string parent = dir.file("parent");
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(chown(parent.c_str(), (uid_t)-1, 65534), 0);
    // With the set-group-id bit on the parent, "old" is created with group 65534.
    ASSERT_EQ(chmod(parent.c_str(), 02755), 0);
    std::string old_dir = parent + "/old";
    ASSERT_EQ(mkdir(old_dir.c_str(), 0755), 0);

    // Only "new" is missing, so only its group may change.
    ASSERT_EQ(make_dirs((old_dir + "/new").c_str(), 0755), 0);
    EXPECT_EQ(status_of(old_dir + "/new").st_gid, getegid());
    EXPECT_EQ(status_of(old_dir).st_gid, 65534u) << "an existing directory keeps its group";
}

} // namespace
