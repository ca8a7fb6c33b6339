/*
 * Compares get_hostname() with what the system reports, skipping hosts whose name is not valid,
 * where get_hostname() would end in msg_fatal().
 */
#include "get_hostname.h"
#include "valid_hostname.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(get_hostname, is_the_system_name_and_cached) {
    char name[257] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    if (!valid_hostname(name, DONT_GRIPE))
        GTEST_SKIP() << "the system host name is not a valid host name";
    const char *first = get_hostname();
    EXPECT_STREQ(first, name);
    // Equal pointers show that the second call returned the cached copy.
    EXPECT_EQ(get_hostname(), first);
}
