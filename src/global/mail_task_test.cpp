/*
 * Takes mail_task() through its sources of the tag from weakest to strongest: default,
 * var_syslog_name, environment. The steps share process-wide state, so their order matters.
 */
#include "mail_params.h"
#include "mail_task.h"

#include <cstdlib>
#include <gtest/gtest.h>

TEST(mail_task, tag_and_program_name) {
    unsetenv("MAIL_LOGTAG");
    // Before syslog_name is read: the expansion of its default.
    EXPECT_STREQ(mail_task("/usr/libexec/x/ingressd"), "vantrel/ingressd");
    EXPECT_STREQ(mail_task("ingressd"), "vantrel/ingressd");
    EXPECT_STREQ(mail_task("/usr/libexec/x/"), "vantrel//usr/libexec/x/");

    var_syslog_name = const_cast<char *>("inst");
    EXPECT_STREQ(mail_task("/usr/libexec/x/cleanup"), "inst/cleanup");

    setenv("MAIL_LOGTAG", "tagged", 1);
    EXPECT_STREQ(mail_task("/usr/libexec/x/cleanup"), "tagged/cleanup");
    // Both settings outlive the test, so they are undone here.
    unsetenv("MAIL_LOGTAG");
    var_syslog_name = nullptr;
}
