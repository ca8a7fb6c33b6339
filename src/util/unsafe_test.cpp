/*
 * Moves a child process through four combinations of real and effective ids and has it print what
 * unsafe() and safe_getenv() report in each. The parent compares the four lines, so the id changes
 * do not touch the test process itself.
 */
#include "safe.h"
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

TEST(unsafe, set_user_or_group_id_hides_the_environment) {
    struct passwd *pwd = getpwnam("nobody");
    // Only the super-user can switch to another account's ids.
    if (geteuid() != 0 || pwd == nullptr)
        GTEST_SKIP() << "needs the super-user and a nobody account";
    uid_t uid = pwd->pw_uid;
    gid_t gid = pwd->pw_gid;
    child_result child = run_in_child([uid, gid] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        setenv("VANTREL_PROBE", "x", 1);
        printf("%d %s\n", unsafe(), safe_getenv("VANTREL_PROBE"));
        if (setegid(gid) < 0)
            _exit(2);
        printf("%d %d\n", unsafe(), safe_getenv("VANTREL_PROBE") == nullptr);
        // The group goes back first, so that this step differs in the user id alone.
        if (setegid(0) < 0 || seteuid(uid) < 0)
            _exit(2);
        printf("%d %d\n", unsafe(), safe_getenv("VANTREL_PROBE") == nullptr);
        // Changing both real and effective ids is not set-id execution.
        if (seteuid(0) < 0 || setuid(uid) < 0)
            _exit(2);
        // setuid() with effective id 0 changed the real id too, so both match again and the
        // variable is visible.
        printf("%d %s\n", unsafe(), safe_getenv("VANTREL_PROBE"));
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "0 x\n1 1\n1 1\n0 x\n");
}
