#include "clean_env.h"
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

extern char **environ;

namespace {

// Sets up a mixed environment, cleans it and prints what is left, one
// variable a line.
void clean_and_print() {
    setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
    setenv("TZ", "Europe/Paris", 1);
    setenv("HOME", "/root", 1);
    setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    unsetenv("VANTREL_UNSET");
    char tz[] = "TZ", conf[] = "MAIL_CONFIG=/etc/x", unset[] = "VANTREL_UNSET";
    char *const list[] = {tz, conf, unset, nullptr};
    clean_env(list);
    for (char **cpp = environ; *cpp != nullptr; cpp++)
        printf("%s\n", *cpp);
}

} // namespace

TEST(clean_env, keeps_listed_variables_and_sets_assignments) {
    child_result child = run_in_child(clean_and_print);
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "TZ=Europe/Paris\nMAIL_CONFIG=/etc/x\n");
}

TEST(clean_env, set_id_process_keeps_no_inherited_value) {
    require_root();
    struct passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        GTEST_SKIP() << "needs a nobody account";
    uid_t uid = pwd->pw_uid;
    child_result child = run_in_child([uid] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        // Real and effective user ids now differ, as in a set-uid program.
        if (seteuid(uid) < 0)
            _exit(2);
        clean_and_print();
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "MAIL_CONFIG=/etc/x\n");
}
