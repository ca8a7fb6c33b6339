// stat_as_test.cpp - inspecting files as another user.
#include "stat_as.h"
#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

TEST(stat_as, inspects_with_the_given_ids_and_restores_the_previous_ones) {
    require_root();
    temp_dir dir;
    std::string closed = dir.file("closed");
    // Owned by root with mode 0700, so nobody cannot search it and any lookup inside fails with
    // EACCES.
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    write_file(closed + "/file", "");
    ASSERT_EQ(symlink("file", (closed + "/link").c_str()), 0);
    // Lets nobody through the outer directory, so that the refusal comes from the inner one.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    child_result child = run_in_child([&] {
        struct stat st;
        // Clears errno so that an old EACCES cannot pass for a new one. Each exit code below names
        // the step that failed.
        errno = 0;
        if (stat_as((closed + "/file").c_str(), &st, nobody, nobody) == 0 || errno != EACCES)
            _exit(1);
        if (lstat_as((closed + "/link").c_str(), &st, nobody, nobody) == 0 || errno != EACCES)
            _exit(2);
        // Both failed lookups must have restored root too.
        if (geteuid() != 0)
            _exit(3);
        if (lstat_as((closed + "/link").c_str(), &st, 0, 0) != 0 || !S_ISLNK(st.st_mode))
            _exit(4);
        if (stat_as((closed + "/link").c_str(), &st, 0, 0) != 0 || !S_ISREG(st.st_mode))
            _exit(5);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status << child.err;
}

} // namespace
