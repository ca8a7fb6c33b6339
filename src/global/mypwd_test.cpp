#include "mail_conf_testing.h"
#include "mypwd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

TEST(mypwd, shares_entries_and_counts_references) {
    struct mypasswd *a = mypwnam("root");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pw_uid, 0u);
    struct mypasswd *b = mypwnam("root");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 3); // two callers and the cache
    mypwfree(a);
    mypwfree(b);
    EXPECT_EQ(a->refcount, 1); // still cached

    // The id lookup finds the entry that the name lookup made.
    struct mypasswd *c = mypwuid(0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->refcount, 2);
    mypwfree(c);

    // Another user releases the cache's reference: the root entry, held by
    // nobody else, is freed, so the next lookup makes a fresh one.
    struct mypasswd *other = mypwnam("nobody");
    ASSERT_NE(other, nullptr);
    mypwfree(other);
    struct mypasswd *fresh = mypwuid(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->refcount, 2);
    EXPECT_STREQ(fresh->pw_name, "root");

    // An entry a caller keeps survives lookups of other users.
    struct mypasswd *again = mypwnam("nobody");
    EXPECT_EQ(fresh->refcount, 1);
    EXPECT_STREQ(fresh->pw_name, "root");
    mypwfree(again);
    mypwfree(fresh);
}

TEST(mypwd, unknown_user_is_null_without_error) {
    struct mypasswd *result = reinterpret_cast<struct mypasswd *>(1);
    EXPECT_EQ(mypwnam_err("no-such-user-vt", &result), 0);
    EXPECT_EQ(result, nullptr);
    result = reinterpret_cast<struct mypasswd *>(1);
    EXPECT_EQ(mypwuid_err(static_cast<uid_t>(3999999999u), &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(mypwnam("no-such-user-vt"), nullptr);
}

TEST(mypwd, freeing_a_released_entry_panics) {
    child_result r = run_quick_child([] {
        struct mypasswd released = {};
        mypwfree(&released);
    });
    EXPECT_NE(r.err.find("panic: mypwfree: refcount 0"), std::string::npos) << r.err;
}

// An entry longer than the lookup's first buffer used to fail with ERANGE
// on every attempt, so that the retrying lookups never returned.
TEST(mypwd, long_entry_with_empty_shell) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd";
    std::string user = "vt-pw-" + std::to_string(getpid());
    std::string gecos(2000, 'g');
    std::string add = "/usr/sbin/useradd -M -N -s '' -c " + gecos + " " + user;
    ASSERT_EQ(system(add.c_str()), 0);

    struct mypasswd *mypwd = nullptr;
    int err = mypwnam_err(user.c_str(), &mypwd);
    uid_t uid = mypwd ? mypwd->pw_uid : 0;
    std::string got_gecos = mypwd ? mypwd->pw_gecos : "";
    std::string got_shell = mypwd ? mypwd->pw_shell : "";
    if (mypwd)
        mypwfree(mypwd);
    struct mypasswd *by_uid = mypwuid(uid);
    if (by_uid)
        mypwfree(by_uid);
    std::string del = "/usr/sbin/userdel " + user;
    EXPECT_EQ(system(del.c_str()), 0);

    EXPECT_EQ(err, 0);
    ASSERT_NE(mypwd, nullptr);
    EXPECT_EQ(got_gecos, gecos);
    EXPECT_EQ(got_shell, "/bin/sh");
    ASSERT_NE(by_uid, nullptr);
}

} // namespace
