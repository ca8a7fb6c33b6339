/*
 * Exercises the byte-keyed hash table through its public functions and, where layout matters,
 * through its size, used and data fields. The tests cover keys with embedded zero bytes, duplicate
 * keys, growth, listing order, value release and deletion during a walk. Tables own their key
 * copies, so the tests can pass temporary strings as keys, while the values remain the business of
 * the test or of the free function it supplies.
 */
#include "binhash.h"
#include "mymalloc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Keys with the same bytes as the string table's keys land in the same
// buckets (see htable_test.cpp for the model): "xi" in bucket 0 and
// "\xff\xfe" in bucket 6 of a 27-bucket table.
TEST(binhash, keys_are_byte_ranges) {
    BINHASH *table = binhash_create(0);
    int a = 1, b = 2, c = 3;

    binhash_enter(table, "ab\0c", 4, &a);
    binhash_enter(table, "ab\0d", 4, &b);
    binhash_enter(table, "ab", 2, &c);
    EXPECT_EQ(binhash_find(table, "ab\0c", 4), &a);
    EXPECT_EQ(binhash_find(table, "ab\0d", 4), &b);
    EXPECT_EQ(binhash_find(table, "ab", 2), &c);
    // Three bytes are a prefix of two stored keys and extend the third, yet equal none of them.
    EXPECT_EQ(binhash_find(table, "ab\0", 3), nullptr);
    BINHASH_INFO *info = binhash_locate(table, "ab\0c", 4);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->key_len, 4);
    EXPECT_EQ(memcmp(info->key, "ab\0c", 4), 0);

    // Newest first, the older entry reappears after a delete.
    binhash_enter(table, "ab", 2, &a);
    // The second "ab" hides the first, which still exists behind it in the same chain.
    EXPECT_EQ(binhash_find(table, "ab", 2), &a);
    binhash_delete(table, "ab", 2, nullptr);
    EXPECT_EQ(binhash_find(table, "ab", 2), &c);
    // Four entries went in and one came out.
    EXPECT_EQ(table->used, 3);
    binhash_free(table, nullptr);

    EXPECT_EQ(binhash_find(nullptr, "x", 1), nullptr);
    binhash_delete(nullptr, "x", 1, nullptr);
    binhash_free(nullptr, nullptr);
}

TEST(binhash, growth_and_list_order_match_the_string_table) {
    BINHASH *table = binhash_create(13);
    for (int i = 0; i < 14; i++) {
        std::string key = "k" + std::to_string(i);
        binhash_enter(table, key.data(), static_cast<int>(key.size()), nullptr);
    }
    EXPECT_EQ(table->size, 27);
    binhash_enter(table, "\xff\xfe", 2, nullptr);
    binhash_enter(table, "xi", 2, nullptr);
    BINHASH_INFO **list = binhash_list(table);
    // The list starts with bucket 0, and "xi" was entered last, so it heads that chain.
    EXPECT_EQ(std::string(static_cast<char *>(list[0]->key), list[0]->key_len), "xi");
    int count = 0;
    while (list[count])
        count++;
    // The list ends with a null pointer: 14 numbered keys plus the two special ones.
    EXPECT_EQ(count, 16);
    myfree(list);
    bool in_bucket_6 = false;
    for (BINHASH_INFO *info = table->data[6]; info; info = info->next)
        in_bucket_6 |= info->key_len == 2 && memcmp(info->key, "\xff\xfe", 2) == 0;
    EXPECT_TRUE(in_bucket_6);
    binhash_free(table, nullptr);
}

TEST(binhash, free_function_sees_every_value) {
    // A static variable can be used without a capture, which lets the lambda convert to a plain
    // function pointer. The reset below keeps repeated runs of the test independent.
    static int calls;
    calls = 0;
    BINHASH *table = binhash_create(0);
    binhash_enter(table, "a", 1, nullptr);
    binhash_enter(table, "b", 1, mystrdup("x"));
    binhash_enter(table, "c", 1, nullptr);
    auto count_and_free = [](void *value) {
        calls++;
        if (value)
            myfree(value);
    };
    binhash_delete(table, "a", 1, count_and_free);
    EXPECT_EQ(calls, 1);
    binhash_free(table, count_and_free);
    // One call came from the delete and two from the remaining entries, null value included.
    EXPECT_EQ(calls, 3);
}

TEST(binhash_death, delete_of_unknown_key_panics) {
    BINHASH *table = binhash_create(0);
    // Only 6 of the 7 characters belong to the key, so the message must stop before the
    // exclamation mark.
    EXPECT_DEATH(binhash_delete(table, "absent!", 6, nullptr),
                 "binhash_delete: unknown_key: \"absent\"");
    binhash_free(table, nullptr);
}

// The walk action may delete the entry it is given.
TEST(binhash, walk_may_delete_the_current_entry) {
    BINHASH *table = binhash_create(0);
    for (int i = 0; i < 30; i++) {
        std::string key = "k" + std::to_string(i);
        binhash_enter(table, key.data(), static_cast<int>(key.size()), nullptr);
    }
    binhash_walk(
        table,
        [](BINHASH_INFO *info, void *context) {
            // This copy outlives the entry, whose own key is freed by the delete.
            std::string key(static_cast<char *>(info->key), info->key_len);
            binhash_delete(static_cast<BINHASH *>(context), key.data(),
                           static_cast<int>(key.size()), nullptr);
        },
        table);
    EXPECT_EQ(table->used, 0);
    for (int i = 0; i < table->size; i++)
        EXPECT_EQ(table->data[i], nullptr);
    binhash_free(table, nullptr);
}
