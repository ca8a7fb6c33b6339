// open_as_test.cpp - opening files as another user.
#include "open_as.h"
#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

// Runs in a child, since switching ids changes the supplementary groups.
TEST(open_as, opens_with_the_given_ids_and_restores_the_previous_ones) {
    // Only root may switch to another user's ids.
    require_root();
    temp_dir dir;
    std::string secret = dir.file("secret");
    std::string shared = dir.file("shared");
    write_file(secret, "");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    // The other user must be able to pass through the directory, or the denial would not come from
    // the file's own mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    child_result child = run_in_child([&] {
        errno = 0;
        // Also shows that errno survives the switch back.
        if (open_as(secret.c_str(), O_RDONLY, 0, nobody, nobody) >= 0 || errno != EACCES)
            _exit(1);
        if (geteuid() != 0 || getegid() != 0)
            _exit(2);
        // The new file's owner and group reveal which ids were in effect during the open.
        int fd = open_as((shared + "/new").c_str(), O_CREAT | O_WRONLY, 0600, nobody, nobody);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) < 0 || st.st_uid != nobody || st.st_gid != nobody)
            _exit(3);
        // Root can read the file again. Each step has its own exit status to identify a failure.
        if (open(secret.c_str(), O_RDONLY) < 0)
            _exit(4);
    });
    EXPECT_TRUE(child.exited_with(0)) << child.status << child.err;
}

} // namespace
