#include "set_eugid.h"
#include "test_support.h"

#include <cstdio>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

struct ids {
    uid_t uid;
    gid_t gid;
};

ids nobody_ids() {
    struct passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        return {65534, 65534};
    return {pwd->pw_uid, pwd->pw_gid};
}

// "ruid euid suid / rgid egid / groups..." of the calling process.
std::string id_report() {
    uid_t ru, eu, su;
    getresuid(&ru, &eu, &su);
    std::string text = std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su) +
                       " / " + std::to_string(getgid()) + " " + std::to_string(getegid()) + " /";
    gid_t groups[64];
    int count = getgroups(64, groups);
    for (int i = 0; i < count; i++)
        text += " " + std::to_string(groups[i]);
    return text;
}

} // namespace

TEST(set_eugid, switches_effective_ids_and_back) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user";
    ids nobody = nobody_ids();
    std::string u = std::to_string(nobody.uid), g = std::to_string(nobody.gid);
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        set_eugid(nobody.uid, nobody.gid);
        printf("%s\n", id_report().c_str());
        set_eugid(0, 0);
        printf("%s\n", id_report().c_str());
        // From one unprivileged identity straight to another.
        set_eugid(nobody.uid, nobody.gid);
        set_eugid(nobody.uid, 0);
        printf("%s\n", id_report().c_str());
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "0 " + u + " 0 / 0 " + g + " / " + g + "\n" + "0 0 0 / 0 0 / 0\n" + "0 " +
                             u + " 0 / 0 0 / 0\n");
}

TEST(set_eugid, euid_zero_keeps_root_with_the_given_group) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the super-user";
    ids nobody = nobody_ids();
    std::string g = std::to_string(nobody.gid);
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        set_eugid(0, nobody.gid);
        printf("%s\n", id_report().c_str());
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "0 0 0 / 0 " + g + " / " + g + "\n");
}
