/*
 * Checks the reading and setting of the file-size limit in child processes, because a lowered hard
 * limit cannot be raised again without privilege and would hamper the rest of the test program.
 * Each child prints what it saw, and the parent compares that text.
 */
#include "file_limit.h"
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

TEST(file_limit, unlimited_reads_as_largest_offset) {
    child_result child = run_in_child([] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        struct rlimit rlim;
        getrlimit(RLIMIT_FSIZE, &rlim);
        rlim.rlim_cur = RLIM_INFINITY;
        // The soft limit cannot exceed the hard one, so status 2 tells the parent to skip the
        // test.
        if (rlim.rlim_max != RLIM_INFINITY || setrlimit(RLIMIT_FSIZE, &rlim) < 0)
            _exit(2);
        printf("%d\n", get_file_limit() == std::numeric_limits<off_t>::max());
    });
    if (child.exited_with(2))
        GTEST_SKIP() << "the hard file-size limit is not unlimited";
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "1\n");
}

TEST(file_limit, write_beyond_the_limit_fails_instead_of_killing) {
    temp_dir dir;
    std::string path = dir.file("big");
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        set_file_limit(1000);
        struct rlimit rlim;
        getrlimit(RLIMIT_FSIZE, &rlim);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        char block[600] = {};
        ssize_t first = write(fd, block, sizeof(block));
        // 600 bytes are in the file, so only 400 of the next 600 fit below 1000. The third write
        // starts at the limit and fails with EFBIG, as set_file_limit() ignores SIGXFSZ.
        ssize_t second = write(fd, block, sizeof(block)); // short write up to the limit
        ssize_t third = write(fd, block, sizeof(block));
        printf("%lld %llu %llu %zd %zd %zd %d\n", (long long)get_file_limit(),
               (unsigned long long)rlim.rlim_cur, (unsigned long long)rlim.rlim_max, first, second,
               third, errno == EFBIG);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "1000 1000 1000 600 400 -1 1\n");
}
