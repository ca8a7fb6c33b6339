#include "htable.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char *const golden_keys[] = {
    "alpha",
    "beta",
    "gamma",
    "delta",
    "epsilon",
    "zeta",
    "eta",
    "theta",
    "iota",
    "kappa",
    "lambda",
    "mu",
    "nu",
    "xi",
    "omicron",
    "pi",
    "caf\xc3\xa9",
    "\xff\xfe",
    "postmaster@example.com",
    "a-much-longer-key-that-overflows-32-bits",
};

std::vector<std::string> list_keys(HTABLE *table) {
    std::vector<std::string> keys;
    HTABLE_INFO **list = htable_list(table);
    for (HTABLE_INFO **ht = list; *ht; ht++)
        keys.push_back((*ht)->key);
    myfree(list);
    return keys;
}

HTABLE *table_of(int count) {
    HTABLE *table = htable_create(0);
    for (int i = 0; i < count; i++)
        htable_enter(table, golden_keys[i], nullptr);
    return table;
}

} // namespace

// The expected orders come from this independent model of the bucket hash
// and the growth rule, not from this implementation:
//
//   def bucket(key: bytes, size):
//       h = 0
//       for b in key:
//           h = ((h << 4) + (b - 256 if b >= 128 else b)) & (2**64 - 1)
//           g = h & 0xF0000000
//           if g: h = h ^ (g >> 24) ^ g
//       return h % size
//   def simulate(keys, size=13):
//       buckets = [[] for _ in range(size)]
//       for k in keys:
//           if sum(map(len, buckets)) >= size:
//               old, size = buckets, 2 * size + 1
//               buckets = [[] for _ in range(size)]
//               for chain in old:
//                   for e in chain: buckets[bucket(e, size)].insert(0, e)
//           buckets[bucket(k, size)].insert(0, k)
//       return size, [k for chain in buckets for k in chain]
//
// "\xff\xfe" lands elsewhere with a 32-bit accumulator or unsigned bytes.
TEST(htable, list_order_follows_hash_and_growth) {
    HTABLE *table = table_of(13);
    EXPECT_EQ(table->size, 13);
    EXPECT_EQ(list_keys(table),
              (std::vector<std::string>{"kappa", "mu", "iota", "eta", "gamma", "nu", "zeta", "beta",
                                        "alpha", "delta", "lambda", "theta", "epsilon"}));
    htable_free(table, nullptr);

    table = table_of(20);
    EXPECT_EQ(table->size, 27);
    EXPECT_EQ(table->used, 20);
    EXPECT_EQ(list_keys(table),
              (std::vector<std::string>{"xi",
                                        "postmaster@example.com",
                                        "\xff\xfe",
                                        "theta",
                                        "pi",
                                        "alpha",
                                        "delta",
                                        "nu",
                                        "omicron",
                                        "gamma",
                                        "a-much-longer-key-that-overflows-32-bits",
                                        "caf\xc3\xa9",
                                        "iota",
                                        "epsilon",
                                        "zeta",
                                        "lambda",
                                        "kappa",
                                        "beta",
                                        "mu",
                                        "eta"}));

    // Walk and sequence visit the same order as the list.
    std::vector<std::string> walked;
    htable_walk(
        table,
        [](HTABLE_INFO *info, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(info->key);
        },
        &walked);
    EXPECT_EQ(walked, list_keys(table));
    std::vector<std::string> sequenced;
    for (HTABLE_INFO *info = htable_sequence(table, HTABLE_SEQ_FIRST); info;
         info = htable_sequence(table, HTABLE_SEQ_NEXT))
        sequenced.push_back(info->key);
    EXPECT_EQ(sequenced, walked);
    htable_free(table, nullptr);
}

TEST(htable, create_sizes_are_odd_and_at_least_13) {
    for (auto [request, want] : {std::pair{0, 13}, {13, 13}, {14, 15}, {100, 101}, {-5, 13}}) {
        HTABLE *table = htable_create(request);
        EXPECT_EQ(table->size, want) << request;
        htable_free(table, nullptr);
    }
}

TEST(htable, duplicate_keys_hide_and_reappear) {
    HTABLE *table = htable_create(0);
    int first = 1, second = 2;

    htable_enter(table, "key", &first);
    htable_enter(table, "key", &second);
    EXPECT_EQ(table->used, 2);
    EXPECT_EQ(htable_find(table, "key"), &second);
    htable_delete(table, "key", nullptr);
    EXPECT_EQ(htable_find(table, "key"), &first);
    htable_delete(table, "key", nullptr);
    EXPECT_EQ(htable_find(table, "key"), nullptr);
    EXPECT_EQ(htable_locate(table, "key"), nullptr);
    EXPECT_EQ(table->used, 0);
    // Keys that share a first byte are still told apart.
    htable_enter(table, "kez", &first);
    EXPECT_EQ(htable_find(table, "key"), nullptr);
    htable_free(table, nullptr);

    // Null tables: lookups yield null, delete/free/walk/list accept them.
    EXPECT_EQ(htable_find(nullptr, "x"), nullptr);
    EXPECT_EQ(htable_locate(nullptr, "x"), nullptr);
    htable_delete(nullptr, "x", nullptr);
    htable_free(nullptr, nullptr);
    htable_walk(nullptr, nullptr, nullptr);
    HTABLE_INFO **list = htable_list(nullptr);
    EXPECT_EQ(list[0], nullptr);
    myfree(list);
}

TEST(htable, free_function_sees_only_non_null_values) {
    static int freed;
    freed = 0;
    HTABLE *table = htable_create(0);
    htable_enter(table, "a", mystrdup("x"));
    htable_enter(table, "b", nullptr);
    htable_enter(table, "c", mystrdup("y"));
    auto count_and_free = [](void *value) {
        ASSERT_NE(value, nullptr);
        freed++;
        myfree(value);
    };
    htable_delete(table, "b", count_and_free);
    EXPECT_EQ(freed, 0);
    htable_free(table, count_and_free);
    EXPECT_EQ(freed, 2);
}

// Growth does not wait for a walk to end: a walk left unfinished would
// otherwise freeze the table at its size for good.
TEST(htable, unfinished_sequence_does_not_freeze_growth) {
    HTABLE *table = table_of(3);
    ASSERT_NE(htable_sequence(table, HTABLE_SEQ_FIRST), nullptr);
    ASSERT_NE(table->seq_element, nullptr) << "the walk must still be in progress";
    for (int i = 0; i < 100000; i++)
        htable_enter(table, ("k" + std::to_string(i)).c_str(), nullptr);
    EXPECT_LE(table->used, table->size);
    htable_free(table, nullptr);
}

// A walk under which the table grows, while entries are added and deleted,
// returns every entry present throughout exactly once and no entry twice.
TEST(htable, sequence_goes_on_when_the_table_grows_under_it) {
    for (int delete_step : {0, 1, 3}) {
        SCOPED_TRACE("delete step " + std::to_string(delete_step));
        HTABLE *table = htable_create(0);
        for (int i = 0; i < 500; i++)
            htable_enter(table, ("old" + std::to_string(i)).c_str(), nullptr);
        std::vector<std::string> order = list_keys(table);

        std::map<std::string, int> returned;
        std::set<std::string> deleted;
        int added = 0;
        int seen = 0;
        for (HTABLE_INFO *info = htable_sequence(table, HTABLE_SEQ_FIRST); info;
             info = htable_sequence(table, HTABLE_SEQ_NEXT)) {
            ASSERT_LT(++seen, 100000) << "walk does not terminate";
            returned[info->key]++;
            // Enough additions to grow the table several times mid-walk.
            for (int i = 0; i < 8 && added < 4000; i++)
                htable_enter(table, ("new" + std::to_string(added++)).c_str(), nullptr);
            // Delete an old entry not yet returned, now and then.
            if (delete_step > 0 && seen % 7 == 0) {
                for (size_t at = static_cast<size_t>(seen) * delete_step; at < order.size(); at++) {
                    const std::string &victim = order[at];
                    if (!returned.contains(victim) && !deleted.contains(victim)) {
                        htable_delete(table, victim.c_str(), nullptr);
                        deleted.insert(victim);
                        break;
                    }
                }
            }
        }
        EXPECT_GT(table->size, 4500);
        EXPECT_EQ(table->seq_element, nullptr);
        for (const auto &[key, times] : returned)
            EXPECT_EQ(times, 1) << key;
        for (const std::string &key : order)
            EXPECT_EQ(returned.contains(key), !deleted.contains(key)) << key;
        htable_free(table, nullptr);
    }
}

TEST(htable, sequence_stop_and_delete_of_current_entry) {
    HTABLE *table = table_of(20);

    // Deleting each entry right after it is returned empties the table.
    int seen = 0;
    for (HTABLE_INFO *info = htable_sequence(table, HTABLE_SEQ_FIRST); info;
         info = htable_sequence(table, HTABLE_SEQ_NEXT)) {
        std::string key = info->key;
        htable_delete(table, key.c_str(), nullptr);
        seen++;
    }
    EXPECT_EQ(seen, 20);
    EXPECT_EQ(table->used, 0);

    // An explicit stop ends the walk; NEXT without a walk gives null.
    htable_enter(table, "a", nullptr);
    htable_enter(table, "b", nullptr);
    EXPECT_NE(htable_sequence(table, HTABLE_SEQ_FIRST), nullptr);
    EXPECT_EQ(htable_sequence(table, HTABLE_SEQ_STOP), nullptr);
    EXPECT_EQ(table->seq_element, nullptr);
    EXPECT_EQ(htable_sequence(table, HTABLE_SEQ_NEXT), nullptr);
    // An empty table's walk ends at once.
    HTABLE *empty = htable_create(0);
    EXPECT_EQ(htable_sequence(empty, HTABLE_SEQ_FIRST), nullptr);
    htable_free(empty, nullptr);
    htable_free(table, nullptr);
}

TEST(htable_death, delete_of_unknown_key_panics) {
    HTABLE *table = htable_create(0);
    htable_enter(table, "present", nullptr);
    EXPECT_DEATH(htable_delete(table, "absent", nullptr), "htable_delete: unknown_key: \"absent\"");
    htable_free(table, nullptr);
}

// Deleting arbitrary entries during a sequence, the cursor entry included:
// every entry that survives until its turn comes up exactly once, and no
// deleted entry is ever returned.
TEST(htable, sequence_survives_deletes_of_any_entry) {
    for (int victim_step : {1, 2, 3, 7}) {
        HTABLE *table = htable_create(0);
        for (int i = 0; i < 60; i++)
            htable_enter(table, ("k" + std::to_string(i)).c_str(), nullptr);
        std::vector<std::string> order = list_keys(table);

        // While visiting the n-th entry, delete the one victim_step ahead in
        // the walk order (with step 1: the next one, the cursor itself).
        std::vector<std::string> visited;
        std::vector<bool> deleted(order.size());
        size_t pos = 0;
        for (HTABLE_INFO *info = htable_sequence(table, HTABLE_SEQ_FIRST); info;
             info = htable_sequence(table, HTABLE_SEQ_NEXT)) {
            while (pos < order.size() && deleted[pos])
                pos++;
            ASSERT_LT(pos, order.size());
            ASSERT_EQ(info->key, order[pos]) << "step " << victim_step;
            visited.push_back(info->key);
            size_t victim = pos + victim_step;
            if (pos % 2 == 0 && victim < order.size() && !deleted[victim]) {
                htable_delete(table, order[victim].c_str(), nullptr);
                deleted[victim] = true;
            }
            pos++;
        }
        size_t survivors = 0;
        for (bool d : deleted)
            survivors += !d;
        EXPECT_EQ(visited.size(), survivors) << "step " << victim_step;
        EXPECT_EQ(table->used, static_cast<int>(survivors));
        htable_free(table, nullptr);
    }
}

// The walk action may delete the entry it is given.
TEST(htable, walk_may_delete_the_current_entry) {
    HTABLE *table = table_of(20);
    int visits = 0;

    struct ctx_t {
        HTABLE *table;
        int *visits;
    } ctx{table, &visits};

    htable_walk(
        table,
        [](HTABLE_INFO *info, void *context) {
            auto *c = static_cast<ctx_t *>(context);
            (*c->visits)++;
            std::string key = info->key;
            htable_delete(c->table, key.c_str(), nullptr);
        },
        &ctx);
    EXPECT_EQ(visits, 20);
    EXPECT_EQ(table->used, 0);
    htable_free(table, nullptr);
}
