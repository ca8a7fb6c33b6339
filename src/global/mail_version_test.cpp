/*
 * Checks the version parser on good and bad text, and the start-up comparison of library versions.
 * Each successful parse returns an object that the test must free, while a failed one returns null
 * and a reason. The comparison writes to standard error, so it runs in a child whose output is
 * captured.
 */
#include "mail_conf_testing.h"
#include "mail_version.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(mail_version, parses_releases_and_snapshots) {
    const char *why = nullptr;
    MAIL_VERSION *mp = mail_version_parse("prog-1.2.3", &why);
    ASSERT_NE(mp, nullptr);
    EXPECT_STREQ(mp->program, "prog");
    EXPECT_EQ(mp->major, 1);
    EXPECT_EQ(mp->minor, 2);
    EXPECT_EQ(mp->patch, 3);
    EXPECT_EQ(mp->snapshot, nullptr);
    mail_version_free(mp);

    mp = mail_version_parse("prog-1.2-20250601", &why);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->major, 1);
    EXPECT_EQ(mp->minor, 2);
    // With a snapshot in the third place, the patch level is -1 and not 0, which would be a valid
    // level.
    EXPECT_EQ(mp->patch, -1);
    EXPECT_STREQ(mp->snapshot, "20250601");
    mail_version_free(mp);
}

TEST(mail_version, says_what_is_wrong) {
    struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"prog", "no program name"},
        {"-1.2.3", "no program name"},
        {"prog-", "missing major version"},
        {"prog-1", "missing minor version"},
        {"prog-1.", "missing minor version"},
        {"prog-x.2.3", "bad major version"},
        {"prog-1.y.3", "bad minor version"},
        {"prog-1.2.z", "bad patchlevel"},
        {"prog-1.2.", "bad patchlevel"},
        {"prog-1.2-", "missing snapshot field"},
        {"prog-1.2", "missing snapshot field"},
    };

    // The reason names the first check that fails, so the rows follow the order of the parser's
    // checks. A trailing separator counts as an empty field: "prog-1.2." has a bad patch level.
    for (const auto &c : cases) {
        const char *why = nullptr;
        EXPECT_EQ(mail_version_parse(c.text, &why), nullptr) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
}

TEST(mail_version, mismatch_is_only_a_warning) {
    // The output is compared whole, so it also shows that the matching version logged nothing.
    child_result r = run_in_child([] {
        check_mail_version(DEF_MAIL_VERSION);
        check_mail_version("9.9.9");
    });
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.err, std::string("unknown: warning: Vantrel library version mis-match: wanted "
                                 "9.9.9, found ") +
                         get_mail_version() + "\n");
    const char *why;
    // The built-in version must itself be parsable once a program name is put before it.
    MAIL_VERSION *mp =
        mail_version_parse((std::string("vantrel-") + get_mail_version()).c_str(), &why);
    ASSERT_NE(mp, nullptr);
    mail_version_free(mp);
}

} // namespace
