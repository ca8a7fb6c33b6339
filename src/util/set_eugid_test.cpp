/*
 * Runs each identity switch in a child process, since ids belong to the whole process and the test
 * runner has to stay root. The child prints one report line per stage and the parent compares the
 * text: real, effective and saved user id, then the same three for the group, then the
 * supplementary groups. The real and saved user ids stay 0, which is what makes the way back to
 * root possible.
 */
#include "ids_test_support.h"
#include "set_eugid.h"
#include "test_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(set_eugid, switches_effective_ids_and_back) {
    require_root();
    user_ids nobody = nobody_ids();
    std::string u = std::to_string(nobody.uid), g = std::to_string(nobody.gid);
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        set_eugid(nobody.uid, nobody.gid);
        printf("%s\n", id_report().c_str());
        set_eugid(0, 0);
        printf("%s\n", id_report().c_str());
        // From one unprivileged identity straight to another.
        set_eugid(nobody.uid, nobody.gid);
        // Replacing the group list needs effective root, so this step works only if root is
        // regained in between.
        set_eugid(nobody.uid, 0);
        printf("%s\n", id_report().c_str());
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "0 " + u + " 0 / 0 " + g + " 0 / " + g + "\n" + "0 0 0 / 0 0 0 / 0\n" +
                             "0 " + u + " 0 / 0 0 0 / 0\n");
}

TEST(set_eugid, euid_zero_keeps_root_with_the_given_group) {
    require_root();
    user_ids nobody = nobody_ids();
    std::string g = std::to_string(nobody.gid);
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        set_eugid(0, nobody.gid);
        printf("%s\n", id_report().c_str());
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "0 0 0 / 0 " + g + " 0 / " + g + "\n");
}
