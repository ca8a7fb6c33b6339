/*
 * Checks that an empty, a short and a spaced key all get the table's name, without an error.
 */
#include "dict_static.h"

#include <gtest/gtest.h>

TEST(dict_static, name_answers_every_key) {
    DICT *dict = dict_static_open("DUNNO", O_RDONLY, DICT_FLAG_FOLD_FIX);
    for (const char *key : {"", "x", "ANY KEY"})
        EXPECT_STREQ(dict->lookup(dict, key), "DUNNO") << key;
    EXPECT_EQ(dict->error, DICT_ERR_NONE);
    EXPECT_TRUE(dict->flags & DICT_FLAG_FIXED);
    dict->close(dict);
}
