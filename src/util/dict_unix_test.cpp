/*
 * Checks that a wrong access mode or an unknown map gives a surrogate whose lookups fail with
 * DICT_ERR_RETRY, and that the password map formats a real entry.
 */
#include "dict_unix.h"
#include "log_capture.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(dict_unix, wrong_mode_or_map_gives_surrogate) {
    log_capture_start();
    dict_allow_surrogate = 1;

    struct {
        const char *map;
        int open_flags;
        const char *reason;
    } cases[] = {
        {"passwd.byname", O_RDWR, "unix:passwd.byname map requires O_RDONLY access mode"},
        {"shadow", O_RDONLY, "unknown table: unix:shadow"},
    };

    for (const auto &c : cases) {
        DICT *dict = dict_unix_open(c.map, c.open_flags, 0);
        EXPECT_EQ(last_logged(), c.reason);
        EXPECT_EQ(dict->lookup(dict, "root"), nullptr);
        EXPECT_EQ(dict->error, DICT_ERR_RETRY);
        dict->close(dict);
    }
}

TEST(dict_unix, root_has_seven_fields) {
    DICT *dict = dict_unix_open("passwd.byname", O_RDONLY, 0);
    const char *value = dict->lookup(dict, "root");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value).rfind("root:", 0), 0u);
    // Seven fields are joined by six colons.
    EXPECT_EQ(std::count(value, value + strlen(value), ':'), 6);
    // The lookup of root succeeded, so the database counts as checked and this miss is a plain
    // one, without an error.
    EXPECT_EQ(dict->lookup(dict, "no-such-user-here"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
}
