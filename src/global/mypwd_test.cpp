#include "mail_conf_testing.h"
#include "mypwd.h"

#include <cstring>
#include <functional>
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
    child_result r = run_in_child([] {
        struct mypasswd released = {};
        mypwfree(&released);
    });
    EXPECT_NE(r.err.find("panic: mypwfree: refcount 0"), std::string::npos) << r.err;
}

// An account made for one test and removed when the test ends, whatever
// its outcome. The lookups under test run in a child (with an alarm), so
// that a crash or a hang there still leaves the removal to the parent.
class scratch_user {
public:
    scratch_user(const std::string &name, const std::string &options) : name_(name) {
        std::string add = "/usr/sbin/useradd -M -N " + options + " " + name;
        system(add.c_str());
        made_ = getpwnam(name.c_str()) != nullptr;
    }

    ~scratch_user() {
        if (made_) {
            EXPECT_EQ(system(("/usr/sbin/userdel " + name_).c_str()), 0) << name_;
        }
    }

    bool made() const { return made_; }

    const char *name() const { return name_.c_str(); }

private:
    std::string name_;
    bool made_;
};

bool can_manage_accounts() {
    return geteuid() == 0 && access("/usr/sbin/useradd", X_OK) == 0 &&
           access("/usr/sbin/usermod", X_OK) == 0;
}

child_result run_lookups(const std::function<void()> &body) {
    return run_in_child([&] {
        alarm(20);
        body();
    });
}

// An entry longer than the lookup's first buffer used to fail with ERANGE
// on every attempt, so that the retrying lookups never returned.
TEST(mypwd, long_entry_with_empty_shell) {
    if (!can_manage_accounts())
        GTEST_SKIP() << "needs root and useradd";
    std::string gecos(2000, 'g');
    scratch_user user("vt-pw-" + std::to_string(getpid()), "-s '' -c " + gecos);
    ASSERT_TRUE(user.made());

    child_result r = run_lookups([&] {
        struct mypasswd *mypwd = nullptr;
        int err = mypwnam_err(user.name(), &mypwd);
        if (err != 0 || mypwd == nullptr)
            _exit(2);
        uid_t uid = mypwd->pw_uid;
        printf("%d %d\n", mypwd->pw_gecos == gecos, strcmp(mypwd->pw_shell, "/bin/sh") == 0);
        mypwfree(mypwd);
        mypwd = mypwuid(uid);
        printf("%d\n", mypwd != nullptr);
    });
    EXPECT_EQ(r.out, "1 1\n1\n") << r.err;
}

// Finds the entry that the name table holds for name, past the cache's own
// reference to the entry returned last.
struct mypasswd *cached_by_name(const char *name) {
    mypwfree(mypwnam("root"));
    return mypwnam(name);
}

// Changes of the password database while entries are cached must never
// leave two entries of one name in the name table: freeing one of them
// then dropped the other's slot and left the freed one to be found.
TEST(mypwd, one_entry_per_name_across_account_changes) {
    if (!can_manage_accounts())
        GTEST_SKIP() << "needs root, useradd and usermod";
    std::string tag = std::to_string(getpid());
    scratch_user first("vt-pw1-" + tag, "-s /bin/false");
    ASSERT_TRUE(first.made());
    uid_t shared = getpwnam(first.name())->pw_uid;
    uid_t moved_uid = shared + 1000;
    ASSERT_EQ(getpwuid(moved_uid), nullptr);
    scratch_user second("vt-pw2-" + tag, "-s /bin/false -o -u " + std::to_string(shared));
    ASSERT_TRUE(second.made());

    child_result r = run_lookups([&] {
        // Two names share a user id; the id slot went to the second, which
        // is then freed. The id lookup finds the first name, already cached.
        struct mypasswd *b = mypwnam(second.name());
        struct mypasswd *a = mypwnam(first.name());
        mypwfree(b);
        mypwfree(mypwnam("root"));
        struct mypasswd *by_id = mypwuid(shared);
        printf("%d ", by_id == a);
        mypwfree(by_id);

        // The first account moves to a new user id while its old entry is
        // held.
        std::string usermod =
            "/usr/sbin/usermod -u " + std::to_string(moved_uid) + " " + first.name();
        if (system(usermod.c_str()) != 0)
            _exit(2);
        struct mypasswd *moved = mypwuid(moved_uid);
        printf("%d %d ", moved != nullptr && moved != a, moved && moved->pw_uid == moved_uid);
        mypwfree(a);
        struct mypasswd *again = cached_by_name(first.name());
        printf("%d\n", again == moved);
        mypwfree(again);
        mypwfree(moved);
    });
    EXPECT_EQ(r.out, "1 1 1 1\n") << r.err;
}

} // namespace
