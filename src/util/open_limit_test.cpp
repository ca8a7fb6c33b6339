/*
 * Queries, lowers and over-asks the descriptor limit in a child process, so that the changed limit
 * does not stay with the test runner. The child prints one line per check and the parent compares
 * the whole text, so the calls and the expected string must keep the same order.
 */
#include "open_limit.h"
#include "test_support.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/resource.h>

TEST(open_limit, reports_lowers_and_caps_at_the_hard_limit) {
    child_result child = run_in_child([] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        // open_limit() reports such a limit as INT_MAX, so the cap could not be told apart; status
        // 2 makes the parent skip.
        if (rl.rlim_max >= INT_MAX)
            _exit(2);
        int hard = static_cast<int>(rl.rlim_max);
        printf("%d\n", open_limit(0) == static_cast<int>(rl.rlim_cur));
        printf("%d\n", open_limit(64));
        printf("%d\n", open_limit(0));
        printf("%d\n", open_limit(hard + 1000) == hard);
        getrlimit(RLIMIT_NOFILE, &rl);
        printf("%d\n", rl.rlim_cur == rl.rlim_max && static_cast<int>(rl.rlim_max) == hard);
        errno = 0;
        int result = open_limit(-1);
        printf("%d %d\n", result, errno == EINVAL);
    });
    if (child.exited_with(2))
        GTEST_SKIP() << "hard descriptor limit too large to test";
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "1\n64\n64\n1\n1\n-1 1\n");
}
