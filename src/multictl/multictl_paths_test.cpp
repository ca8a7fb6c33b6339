/*
 * Checks how directory values for new instances are derived and refused. Accepted values are
 * compared as strings through a helper that also frees them, while refusals are run as death
 * tests, because a fatal error ends the process; these match the message text, so rewording a
 * message means changing it here too.
 */
#include "multictl_paths.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Copies the text before freeing the buffer, so the result outlives it.
std::string owned(char *value) {
    std::string text(value);
    myfree(value);
    return text;
}

TEST(multictl_paths, private_path_is_a_sibling_of_the_primary) {
    struct {
        const char *primary;
        const char *want;
    } cases[] = {
        {"/usr/local/etc/vantrel", "/usr/local/etc/vantrel-out"},
        {"/usr/local/etc/vantrel//", "/usr/local/etc/vantrel-out"},
        {"/spool", "/vantrel-out"},
        {"/spool/", "/vantrel-out"},
        {"/", "/vantrel-out"},
    };

    // The primary's value is added to a failure's output to tell which case broke.
    for (const auto &c : cases)
        EXPECT_EQ(owned(multictl_private_path("queue_directory", c.primary, "vantrel-out")), c.want)
            << c.primary;
}

TEST(multictl_paths, private_path_refuses_what_it_cannot_place) {
    EXPECT_DEATH(multictl_private_path("config_directory", "/etc/vantrel", ""),
                 "Missing config_directory parameter value");
    EXPECT_DEATH(multictl_private_path("data_directory", "var/vantrel", "vantrel-out"),
                 "Invalid default data_directory parameter value: 'var/vantrel': specify an "
                 "absolute pathname");
}

TEST(multictl_paths, settings_are_absolute_and_not_the_root) {
    EXPECT_EQ(owned(multictl_path_setting("q=/a/b//", "/a/b//")), "/a/b");
    EXPECT_EQ(owned(multictl_path_setting("q=/a", "/a")), "/a");
    EXPECT_DEATH(multictl_path_setting("q=a/b", "a/b"),
                 "Parameter setting 'q=a/b' is not an absolute path");
    EXPECT_DEATH(multictl_path_setting("q=///", "///"),
                 "Parameter setting 'q=///' is the root directory");
}

} // namespace
