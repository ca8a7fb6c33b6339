/*
 * Checks the cache's eviction order, callback order and limit handling. The create and delete
 * callbacks append to one shared event log, which the test clears before each step so that a
 * comparison sees only that step's callbacks. Values are copies of their keys, which lets the walk
 * helper verify each pair while it collects the keys from newest to oldest.
 */
#include "ctable.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> events;

void *make_value(const char *key, void *context) {
    events.push_back(std::string("create ") + key);
    EXPECT_EQ(context, &events);
    return mystrdup(key);
}

void drop_value(void *value, void *context) {
    events.push_back(std::string("delete ") + static_cast<char *>(value));
    EXPECT_EQ(context, &events);
    myfree(value);
}

std::vector<std::string> recency(CTABLE *cache) {
    // Static, so that the lambda can reach it without a capture and still convert to a plain
    // function pointer.
    static std::vector<std::string> keys;
    keys.clear();
    ctable_walk(cache, [](const char *key, const void *value) {
        EXPECT_STREQ(key, static_cast<const char *>(value));
        keys.push_back(key);
    });
    return keys;
}

using strings = std::vector<std::string>;

} // namespace

TEST(ctable, evicts_least_recently_used_before_creating) {
    events.clear();
    CTABLE *cache = ctable_create(2, make_value, drop_value, &events);
    // The requested limit of 2 is below the floor of 5.
    EXPECT_EQ(cache->limit, 5u);

    for (const char *key : {"a", "b", "c", "d", "e"})
        EXPECT_STREQ(static_cast<const char *>(ctable_locate(cache, key)), key);
    EXPECT_EQ(recency(cache), (strings{"e", "d", "c", "b", "a"}));

    // Hits run no callback; a hit on the oldest moves it to the front, a
    // hit on the newest changes nothing.
    events.clear();
    ctable_locate(cache, "a");
    EXPECT_EQ(recency(cache), (strings{"a", "e", "d", "c", "b"}));
    ctable_locate(cache, "a");
    EXPECT_EQ(recency(cache), (strings{"a", "e", "d", "c", "b"}));
    EXPECT_TRUE(events.empty());

    // The sixth distinct key evicts the least recently used one first.
    ctable_locate(cache, "f");
    EXPECT_EQ(events, (strings{"delete b", "create f"}));
    EXPECT_EQ(recency(cache), (strings{"f", "a", "e", "d", "c"}));
    EXPECT_EQ(cache->used, 5u);

    // An evicted key is computed again.
    events.clear();
    ctable_locate(cache, "b");
    EXPECT_EQ(events, (strings{"delete c", "create b"}));

    events.clear();
    ctable_free(cache);
    // Only the number of deletions is checked, as the hash table decides their order.
    EXPECT_EQ(events.size(), 5u);
}

TEST(ctable_death, bad_limit_panics) {
    // The panic comes before any callback could see the null context.
    EXPECT_DEATH(ctable_create(0, make_value, drop_value, nullptr),
                 "ctable_create: bad cache limit: 0");
}
