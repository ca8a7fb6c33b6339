/*
 * Checks the in-memory table for its rule on repeated keys, a full walk, and key folding. Both
 * tests go through the DICT function pointers alone, as callers do.
 */
#include "dict_ht.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

TEST(dict_ht, later_update_wins_and_sequence_visits_each_key_once) {
    // The flag asks for duplicates to be ignored, yet the second value of "a" must win: this table
    // type pays no heed to it.
    DICT *dict = dict_ht_open("t", O_RDWR, DICT_FLAG_IGNORE_DUP);
    EXPECT_EQ(dict->update(dict, "a", "1"), DICT_STAT_SUCCESS);
    EXPECT_EQ(dict->update(dict, "a", "2"), DICT_STAT_SUCCESS);
    EXPECT_EQ(dict->update(dict, "b", "3"), DICT_STAT_SUCCESS);
    EXPECT_STREQ(dict->lookup(dict, "a"), "2");
    EXPECT_EQ(dict->lookup(dict, "c"), nullptr);
    EXPECT_EQ(dict->error, DICT_ERR_NONE);

    // Inserting a key a second time reports false, so the loop fails if the walk visits any key
    // twice.
    std::map<std::string, std::string> seen;
    const char *key;
    const char *value;
    int status;
    for (int func = DICT_SEQ_FUN_FIRST;
         (status = dict->sequence(dict, func, &key, &value)) == DICT_STAT_SUCCESS;
         func = DICT_SEQ_FUN_NEXT)
        EXPECT_TRUE(seen.emplace(key, value).second) << key;
    EXPECT_EQ(status, DICT_STAT_FAIL);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
    dict->close(dict);
}

TEST(dict_ht, fold_fix_folds_a_copy_of_the_key) {
    DICT *dict = dict_ht_open("t", O_RDWR, DICT_FLAG_FOLD_FIX);
    // A writable array, so that folding in place would show up as a changed "MiXed".
    char key[] = "MiXed";
    dict->update(dict, key, "v");
    EXPECT_STREQ(key, "MiXed");
    EXPECT_STREQ(dict->lookup(dict, "MIXED"), "v");
    EXPECT_STREQ(dict->lookup(dict, "mixed"), "v");
    EXPECT_EQ(dict->owner.status, DICT_OWNER_TRUSTED);
    dict->close(dict);
}
