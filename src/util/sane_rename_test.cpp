// sane_rename_test.cpp - renames whose error reply may be spurious.
#include "sane_rename.h"
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Covers a plain success and two failures that the workaround must leave alone, with errno intact.
TEST(sane_rename, renames_and_reports_real_failures) {
    temp_dir dir;
    write_file(dir.file("from"), "data");
    ASSERT_EQ(sane_rename(dir.file("from").c_str(), dir.file("to").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("to")), "data");

    errno = 0;
    // The missing source alone looks like a rename already done; the target is missing too, so
    // ENOENT stands.
    EXPECT_EQ(sane_rename(dir.file("gone").c_str(), dir.file("nowhere").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    // The source still exists: the failure is real.
    ASSERT_EQ(mkdir(dir.file("d1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("d2").c_str(), 0700), 0);
    // The entry makes d2 non-empty, so rename() can't replace it. POSIX allows either error code
    // for that.
    write_file(dir.file("d2/x"), "");
    errno = 0;
    EXPECT_EQ(sane_rename(dir.file("d1").c_str(), dir.file("d2").c_str()), -1);
    EXPECT_TRUE(errno == ENOTEMPTY || errno == EEXIST) << errno;
}

// Sets up what a lost reply leaves behind: no source, and a target in place. rename() fails with
// ENOENT, and sane_rename() turns that into 0, which the child reports as 10.
TEST(sane_rename, source_gone_and_target_present_counts_as_done) {
    temp_dir dir;
    std::string from = dir.file("from");
    std::string to = dir.file("to");
    write_file(to, "moved");
    child_result child = run_in_child([&] { _exit(sane_rename(from.c_str(), to.c_str()) + 10); });
    EXPECT_TRUE(child.exited_with(10));
    EXPECT_NE(
        child.err.find("sane_rename(" + from + "," + to + "): worked around spurious NFS error"),
        std::string::npos)
        << child.err;
}

} // namespace
