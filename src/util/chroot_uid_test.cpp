/*
 * Runs chroot_uid() in child processes, since a new root directory and user id could not be undone
 * in the test process. The parent checks the exit status and the captured output against values it
 * worked out beforehand. The test that really changes root and user needs the super-user and a
 * nobody account.
 */
#include "chroot_uid.h"
#include "ids_test_support.h"
#include "test_support.h"

#include <climits>
#include <cstdio>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(chroot_uid, changes_root_then_user) {
    require_root();
    struct passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        GTEST_SKIP() << "needs a nobody account";
    uid_t uid = pwd->pw_uid;
    gid_t gid = pwd->pw_gid;
    temp_dir dir;
    write_file(dir.file("marker"), "inside\n");
    chmod(dir.path().c_str(), 0755); // searchable by the new user
    // The groups of the user replace those of the super-user.
    gid_t groups[64];
    // On input this is the room in groups, on return the number of groups found. More than 64
    // groups make the call return -1, which fails the assertion.
    int group_count = 64;
    ASSERT_GE(getgrouplist("nobody", gid, groups, &group_count), 0);
    std::string u = std::to_string(uid), g = std::to_string(gid);
    // User id 99 and group id 98, with 98 as the only group, give "99 99 99 / 98 98 98 / 98".
    std::string want_ids = u + " " + u + " " + u + " / " + g + " " + g + " " + g + " /";
    for (int i = 0; i < group_count; i++)
        want_ids += " " + std::to_string(groups[i]);

    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        chroot_uid(dir.path().c_str(), "nobody");
        char cwd[PATH_MAX];
        // The marker is found at the top level only if the root has changed.
        printf("%s %d\n", getcwd(cwd, sizeof(cwd)), access("/marker", F_OK) == 0);
        printf("%s\n", id_report().c_str());
        // The user id changed for good.
        printf("%d\n", setuid(0) < 0);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "/ 1\n" + want_ids + "\n1\n");
}

TEST(chroot_uid, null_arguments_change_nothing) {
    child_result child = run_in_child([] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        uid_t uid = geteuid();
        chroot_uid(nullptr, nullptr);
        printf("%d\n", geteuid() == uid);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "1\n");
}

TEST(chroot_uid, unknown_user_is_fatal) {
    child_result child = run_in_child([] { chroot_uid(nullptr, "no-such-user-vantrel"); });
    EXPECT_TRUE(child.exited_with(1));
    EXPECT_NE(child.err.find("fatal: unknown user: no-such-user-vantrel"), std::string::npos)
        << child.err;
}
