// sane_link_test.cpp - hard links whose error reply may be spurious.
#include "sane_link.h"
#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The second sane_link() gets EEXIST from link(), finds the same device and inode under both
// names, and so reports success.
TEST(sane_link, existing_link_to_the_same_file_counts_as_done) {
    temp_dir dir;
    std::string from = dir.file("from");
    std::string to = dir.file("to");
    write_file(from, "data");
    ASSERT_EQ(sane_link(from.c_str(), to.c_str()), 0);
    // Runs in a child to capture the log message. The offset turns 0 into status 10 and -1 into 9,
    // apart from an ordinary exit with 0 or 1.
    child_result child = run_in_child([&] { _exit(sane_link(from.c_str(), to.c_str()) + 10); });
    EXPECT_TRUE(child.exited_with(10));
    EXPECT_NE(
        child.err.find("sane_link(" + from + "," + to + "): worked around spurious NFS error"),
        std::string::npos)
        << child.err;
}

TEST(sane_link, real_failures_keep_their_errno) {
    temp_dir dir;
    write_file(dir.file("from"), "data");
    write_file(dir.file("other"), "other");

    struct link_case {
        const char *from;
        const char *to;
        int err;
    };

    // In the first pair both names exist but are different files; in the second the source can't
    // be examined. Neither looks like a link already made.
    constexpr link_case cases[] = {
        {"from", "other", EEXIST},
        {"missing", "new", ENOENT},
    };
    for (const link_case &c : cases) {
        errno = 0;
        EXPECT_EQ(sane_link(dir.file(c.from).c_str(), dir.file(c.to).c_str()), -1) << c.from;
        EXPECT_EQ(errno, c.err) << c.from;
    }
}

} // namespace
