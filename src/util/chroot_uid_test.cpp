#include "chroot_uid.h"
#include "msg_private.h"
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
    struct passwd *pwd = getpwnam("nobody");
    if (geteuid() != 0 || pwd == nullptr)
        GTEST_SKIP() << "needs the super-user and a nobody account";
    uid_t uid = pwd->pw_uid;
    gid_t gid = pwd->pw_gid;
    temp_dir dir;
    write_file(dir.file("marker"), "inside\n");
    chmod(dir.path().c_str(), 0755); // searchable by the new user
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        chroot_uid(dir.path().c_str(), "nobody");
        char cwd[PATH_MAX];
        printf("%s %ld %ld %ld %ld %d\n", getcwd(cwd, sizeof(cwd)), (long)getuid(), (long)geteuid(),
               (long)getgid(), (long)getegid(), access("/marker", F_OK) == 0);
        // The user id changed for good.
        printf("%d\n", setuid(0) < 0);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(child.out, "/ " + u + " " + u + " " + g + " " + g + " 1\n1\n");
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
    msg_exit_pause(0);
    child_result child = run_in_child([] { chroot_uid(nullptr, "no-such-user-vantrel"); });
    EXPECT_TRUE(child.exited_with(1));
    EXPECT_NE(child.err.find("fatal: unknown user: no-such-user-vantrel"), std::string::npos)
        << child.err;
}
