/*
 * Walks one vector through allocation, repeated growth and release, with callbacks that record how
 * they are called. The init callback logs each range as first index and count and fills it with 7,
 * which shows both the growth steps and that only new elements are initialised. The test must set
 * current before mvect_alloc(), because the callback derives the index from that vector's ptr.
 */
#include "mvect.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int, int>> init_calls; // (first index, count)
int wipe_count;
MVECT *current;

void record_init(char *first, int count) {
    // Needs ptr to be updated before the callback runs. Growing 2 to 4 with 4-byte ints gives byte
    // offset 8, hence index 2.
    init_calls.emplace_back(static_cast<int>((first - current->ptr) / sizeof(int)), count);
    for (int i = 0; i < count; i++)
        reinterpret_cast<int *>(first)[i] = 7;
}

void record_wipe(char *, int count) {
    wipe_count = count;
}

} // namespace

TEST(mvect, growth_and_callbacks) {
    MVECT *vect = static_cast<MVECT *>(mymalloc(sizeof(MVECT)));
    init_calls.clear();
    current = vect;

    char *ptr = mvect_alloc(vect, sizeof(int), 1, record_init, record_wipe);
    EXPECT_EQ(vect->nelm, 1);
    EXPECT_EQ(vect->elsize, static_cast<int>(sizeof(int)));
    EXPECT_EQ(init_calls, (std::vector<std::pair<int, int>>{{0, 1}}));
    init_calls.clear();

    EXPECT_EQ(mvect_realloc(vect, 1), ptr); // not above nelm: nothing happens
    EXPECT_TRUE(init_calls.empty());

    mvect_realloc(vect, 2); // 1 -> 2
    EXPECT_EQ(vect->nelm, 2);
    mvect_realloc(vect, 3); // 2 -> 4
    EXPECT_EQ(vect->nelm, 4);
    mvect_realloc(vect, 5); // 4 -> 8
    EXPECT_EQ(vect->nelm, 8);
    EXPECT_EQ(mvect_realloc(vect, 20), vect->ptr); // 8 -> 20
    EXPECT_EQ(vect->nelm, 20);
    EXPECT_EQ(init_calls, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {4, 4}, {8, 12}}));
    // Existing elements survive the moves.
    reinterpret_cast<int *>(vect->ptr)[0] = 42;
    mvect_realloc(vect, 41);
    EXPECT_EQ(reinterpret_cast<int *>(vect->ptr)[0], 42);
    EXPECT_EQ(reinterpret_cast<int *>(vect->ptr)[40], 7);

    EXPECT_EQ(mvect_free(vect), nullptr);
    EXPECT_EQ(wipe_count, 41);
}
