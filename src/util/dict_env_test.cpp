/*
 * Updates and reads the process environment through a table with key folding, and uses getenv and
 * unsetenv to confirm that both work on the same variables.
 */
#include "dict_env.h"

#include <cstdlib>
#include <gtest/gtest.h>

TEST(dict_env, lookup_and_update_the_environment) {
    DICT *dict = dict_env_open("", O_RDWR, DICT_FLAG_FOLD_FIX);
    EXPECT_EQ(dict->update(dict, "DICT_ENV_TEST", "one"), DICT_STAT_SUCCESS);
    EXPECT_STREQ(getenv("dict_env_test"), "one"); // the key was folded
    EXPECT_STREQ(dict->lookup(dict, "DICT_env_TEST"), "one");
    unsetenv("dict_env_test");
    EXPECT_EQ(dict->lookup(dict, "dict_env_test"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    dict->close(dict);
}
