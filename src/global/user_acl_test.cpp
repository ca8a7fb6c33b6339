/*
 * Checks that check_user_acl_byuid gives null for a permitted user and the user's name otherwise.
 * It needs uid 0 to be root and uid 3999999999 to have no password entry.
 */
#include "user_acl.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(user_acl, static_list_lets_everybody_through) {
    EXPECT_EQ(check_user_acl_byuid("static:anyone", 0), nullptr);
    EXPECT_EQ(check_user_acl_byuid("static:anyone", static_cast<uid_t>(3999999999u)), nullptr);
}

TEST(user_acl, names_not_in_the_list_are_returned) {
    EXPECT_EQ(check_user_acl_byuid("nobody, ROOT", 0), nullptr);
    const char *who = check_user_acl_byuid("nobody", 0);
    ASSERT_NE(who, nullptr);
    EXPECT_STREQ(who, "root");
    // The first matching pattern decides, so !root wins over the later root.
    EXPECT_EQ(check_user_acl_byuid("!root, root", 0), std::string("root"));

    // An id without a password entry goes by the name "unknown".
    uid_t stranger = static_cast<uid_t>(3999999999u);
    EXPECT_STREQ(check_user_acl_byuid("root", stranger), "unknown");
    EXPECT_EQ(check_user_acl_byuid("root, unknown", stranger), nullptr);
}

} // namespace
