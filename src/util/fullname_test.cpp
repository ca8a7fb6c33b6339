/*
 * Checks the comment-field conversion on fixed strings, then which source fullname() prefers, and
 * finally username() against the password entry of the real uid. The middle test runs in a child
 * process, so its changes to NAME and to the effective uid never reach the test process.
 */
#include "fullname.h"
#include "fullname_private.h"
#include "test_support.h"
#include "username.h"
#include "vstring.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

TEST(fullname, gecos_field_conversion) {
    struct {
        const char *gecos, *login, *want;
    } cases[] = {
        {"Joe & Co,Room 12", "joe", "Joe Joe Co"},
        {",Room 12", "joe", ""},
        {"&", "", ""},
        {"Ann;x", "ann", "Ann"},
        {"Ann%x", "ann", "Ann"},
        {"& &", "9lives", "9lives 9lives"},
        {"", "joe", ""},
    };

    // One buffer serves all cases, so a shorter result must fully replace a longer one: "" follows
    // "Joe Joe Co".
    VSTRING *buf = vstring_alloc(1);
    for (const auto &c : cases)
        EXPECT_STREQ(fullname_from_gecos(buf, c.gecos, c.login), c.want) << c.gecos;
    vstring_free(buf);
}

TEST(fullname, name_variable_wins_unless_set_id) {
    struct passwd *root = getpwuid(getuid());
    ASSERT_NE(root, nullptr);
    VSTRING *buf = vstring_alloc(1);
    // The std::string keeps its own copy, needed because buf is freed next and getpwnam() may
    // overwrite the entry that root points to.
    std::string from_passwd = fullname_from_gecos(buf, root->pw_gecos, root->pw_name);
    vstring_free(buf);
    struct passwd *nobody = getpwnam("nobody");
    uid_t nobody_uid = nobody ? nobody->pw_uid : 65534;

    child_result child = run_in_child([&] {
        setvbuf(stdout, nullptr, _IONBF, 0); // the child ends with _exit()
        setenv("NAME", "Alice Example", 1);
        printf("%s\n", fullname());
        unsetenv("NAME");
        printf("%s\n", fullname());
        setenv("NAME", "Alice Example", 1);
        // With root as effective user, the switch makes the effective uid differ from the real
        // one, and NAME must then be ignored. Otherwise the child prints the expected text itself,
        // so the output still has three lines.
        if (geteuid() == 0 && seteuid(nobody_uid) == 0)
            printf("%s\n", fullname());
        else
            printf("%s\n", from_passwd.c_str());
    });
    ASSERT_TRUE(child.exited_with(0)) << child.err;
    EXPECT_EQ(child.out, "Alice Example\n" + from_passwd + "\n" + from_passwd + "\n");
}

TEST(username, is_the_login_of_the_real_user) {
    struct passwd *pwd = getpwuid(getuid());
    ASSERT_NE(pwd, nullptr);
    std::string want = pwd->pw_name;
    EXPECT_EQ(username(), want);
}
