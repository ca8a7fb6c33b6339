// htable_bench.cpp - HTABLE insert/find/delete of 1M keys against
// std::unordered_map with the same keys.
#include "htable.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Times insert, find and delete of the same million string keys on two hash tables, so that each
// pair of results can be compared directly. One shared key list feeds every run. The insert and
// delete loops build a new table per iteration and keep the work they don't measure between
// PauseTiming and ResumeTiming, while the find loops fill one table up front and only read it. The
// stored values are null pointers throughout, so the cost lies in the keys and the table.
constexpr int key_count = 1000000;

// The function-local static is built on the first call and returned by reference afterwards. The
// insert benchmarks call this before their loop, so that the first timed iteration doesn't pay for
// a million snprintf calls.
const std::vector<std::string> &keys() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        v.reserve(key_count);
        char buf[64];
        for (int i = 0; i < key_count; i++) {
            snprintf(buf, sizeof(buf), "user%d@host%d.example.com", i, i % 977);
            v.emplace_back(buf);
        }
        return v;
    }();
    return all;
}

HTABLE *filled_htable() {
    HTABLE *table = htable_create(0);
    for (const auto &k : keys())
        htable_enter(table, k.c_str(), nullptr);
    return table;
}

using std_map = std::unordered_map<std::string, void *>;

void filled_map(std_map &map) {
    for (const auto &k : keys())
        map.emplace(k, nullptr);
}

void htable_insert(benchmark::State &state) {
    keys();
    for (auto _ : state) {
        HTABLE *table = filled_htable();
        state.PauseTiming();
        htable_free(table, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}

void unordered_map_insert(benchmark::State &state) {
    keys();
    for (auto _ : state) {
        // Allocated on the heap so that the delete can sit in the paused section; a local map
        // would be destroyed after timing had resumed.
        auto *map = new std_map;
        filled_map(*map);
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}

void htable_find_all(benchmark::State &state) {
    HTABLE *table = filled_htable();
    for (auto _ : state)
        for (const auto &k : keys())
            benchmark::DoNotOptimize(htable_locate(table, k.c_str()));
    htable_free(table, nullptr);
    state.SetItemsProcessed(state.iterations() * key_count);
}

void unordered_map_find_all(benchmark::State &state) {
    std_map map;
    filled_map(map);
    for (auto _ : state)
        for (const auto &k : keys())
            benchmark::DoNotOptimize(map.find(k));
    state.SetItemsProcessed(state.iterations() * key_count);
}

void htable_delete_all(benchmark::State &state) {
    for (auto _ : state) {
        // The timed loop empties the table, so each iteration needs a newly filled one, built with
        // the clock stopped.
        state.PauseTiming();
        HTABLE *table = filled_htable();
        state.ResumeTiming();
        for (const auto &k : keys())
            htable_delete(table, k.c_str(), nullptr);
        state.PauseTiming();
        htable_free(table, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}

void unordered_map_delete_all(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto *map = new std_map;
        filled_map(*map);
        state.ResumeTiming();
        for (const auto &k : keys())
            map->erase(k);
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}

} // namespace

BENCHMARK(htable_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(unordered_map_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(htable_find_all)->Unit(benchmark::kMillisecond);
BENCHMARK(unordered_map_find_all)->Unit(benchmark::kMillisecond);
BENCHMARK(htable_delete_all)->Unit(benchmark::kMillisecond);
BENCHMARK(unordered_map_delete_all)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
