/*
 * Checks that the permanent switch leaves no root id behind, with each attempt made in a child
 * process so that the test runner keeps its own ids. The child answers through its output or exit
 * status, and the parent compares that with a text in which real, effective and saved ids are all
 * the same.
 */
#include "ids_test_support.h"
#include "set_ugid.h"
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string expect_all(uid_t uid, gid_t gid) {
    std::string u = std::to_string(uid), g = std::to_string(gid);
    return u + " " + u + " " + u + " / " + g + " " + g + " " + g + " / " + g;
}

} // namespace

TEST(set_ugid, drops_all_ids_for_good_and_keeps_errno) {
    require_root();
    user_ids nobody = nobody_ids();
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        errno = ENOENT;
        set_ugid(nobody.uid, nobody.gid);
        // Read at once, because the failing seteuid() below sets errno itself.
        bool errno_kept = errno == ENOENT;
        std::string report = id_report();
        // Refused only when neither the real nor the saved user id is 0 any more.
        bool root_gone = seteuid(0) < 0;
        printf("%s|%d|%d\n", report.c_str(), errno_kept, root_gone);
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, expect_all(nobody.uid, nobody.gid) + "|1|1\n");
}

TEST(set_ugid, regains_root_after_a_temporary_switch) {
    require_root();
    user_ids nobody = nobody_ids();
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        if (seteuid(nobody.uid) < 0)
            _exit(2);
        // Only the effective user id was changed, so the seteuid(0) inside can still return to
        // root.
        set_ugid(nobody.uid, nobody.gid);
        printf("%s\n", id_report().c_str());
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, expect_all(nobody.uid, nobody.gid) + "\n");
}

TEST(set_ugid, is_fatal_without_any_root_id) {
    require_root();
    user_ids nobody = nobody_ids();
    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        // With all three user ids changed there is no root id to return to, and set_ugid() stops
        // at its first step.
        if (setresuid(nobody.uid, nobody.uid, nobody.uid) < 0)
            _exit(2);
        set_ugid(0, 0);
    });
    EXPECT_TRUE(child.exited_with(1));
    EXPECT_NE(child.err.find("fatal: seteuid(0): Operation not permitted"), std::string::npos)
        << child.err;
}
