// match_list_bench - match_list_match() on a host list of 50 patterns
// (names, parent domains, addresses, networks and one table).
#include "dict.h"
#include "match_list.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// Times lookups that stop at different depths of one shared pattern list. The list is built on
// first use and holds 15 + 15 + 10 + 9 + 1 = 50 patterns, with the table last, so the order of the
// appends decides what each benchmark measures. One lookup is answered by the first pattern, one
// by the table at the end, and one by none of them.
MATCH_LIST *host_list() {
    static MATCH_LIST *list = [] {
        std::string patterns;
        for (int i = 0; i < 15; i++)
            patterns += "host" + std::to_string(i) + ".example.org ";
        for (int i = 0; i < 15; i++)
            patterns += "domain" + std::to_string(i) + ".example ";
        for (int i = 0; i < 10; i++)
            patterns += "192.0.2." + std::to_string(i) + " ";
        for (int i = 0; i < 9; i++)
            patterns += "10." + std::to_string(i) + ".0.0/16 ";
        patterns += "internal:bench_hosts";
        // The table pattern opens its own empty "internal" table; fill that.
        MATCH_LIST *l = match_list_init(MATCH_FLAG_IMPLICIT_PARENT, patterns.c_str(), 2,
                                        match_hostname, match_hostaddr);
        // The updates go to the table by this name, so it has to be the name under which the list
        // opened it, flags included.
        const char *key = "internal:bench_hosts(0,lock|fold_fix)";
        for (int i = 0; i < 100; i++)
            dict_update(key, ("client" + std::to_string(i) + ".example.net").c_str(), "OK");
        return l;
    }();
    return list;
}

void BM_match_list_no_match(benchmark::State &state) {
    // Neither the name nor the address fits any pattern or table key, so the whole list is tried.
    MATCH_LIST *list = host_list();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            match_list_match(list, "mail.unknown.example.com", "198.51.100.7"));
}

BENCHMARK(BM_match_list_no_match);

void BM_match_list_table_hit(benchmark::State &state) {
    // client42 is among the 100 table keys but fits none of the 49 patterns before the table.
    MATCH_LIST *list = host_list();
    for (auto _ : state)
        benchmark::DoNotOptimize(match_list_match(list, "client42.example.net", "198.51.100.7"));
}

BENCHMARK(BM_match_list_table_hit);

void BM_match_list_first_pattern(benchmark::State &state) {
    MATCH_LIST *list = host_list();
    for (auto _ : state)
        benchmark::DoNotOptimize(match_list_match(list, "host0.example.org", "198.51.100.7"));
}

BENCHMARK(BM_match_list_first_pattern);

} // namespace

BENCHMARK_MAIN();
