#include "nvtable.h"

#include <gtest/gtest.h>

TEST(nvtable, update_replaces_values_and_owns_copies) {
    NVTABLE *table = nvtable_create(0);
    char value[] = "one";

    NVTABLE_INFO *first = nvtable_update(table, "name", value);
    value[0] = 'X'; // the table holds its own copy
    EXPECT_STREQ(nvtable_find(table, "name"), "one");
    NVTABLE_INFO *again = nvtable_update(table, "name", "two");
    EXPECT_EQ(again, first);
    EXPECT_EQ(table->used, 1);
    EXPECT_STREQ(nvtable_find(table, "name"), "two");
    nvtable_update(table, "other", "");
    EXPECT_STREQ(nvtable_find(table, "other"), "");
    EXPECT_EQ(nvtable_find(table, "missing"), nullptr);
    nvtable_free(table); // frees the values (checked under the sanitizer build)
}
