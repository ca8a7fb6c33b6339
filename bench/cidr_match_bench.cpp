// cidr_match_bench - cidr_match_execute() over a list of 10,000 networks.
#include "cidr_match.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

constexpr int list_length = 10000;

// 10,000 /24 networks 10.x.y.0/24 linked in order, with a few IPv6
// networks mixed in so that the family test is exercised too.
std::vector<CIDR_MATCH> make_list() {
    std::vector<CIDR_MATCH> entries(list_length);
    for (int i = 0; i < list_length; i++) {
        std::string pattern = i % 100 == 99 ? "2001:db8:" + std::to_string(i) + "::/48"
                                            : "10." + std::to_string(i / 256) + "." +
                                                  std::to_string(i % 256) + ".0/24";
        VSTRING *why = cidr_match_parse(&entries[i], pattern.data(), nullptr);
        if (why != nullptr)
            abort();
        if (i > 0)
            entries[i - 1].next = &entries[i];
    }
    return entries;
}

void run_lookups(benchmark::State &state, const char *addr, bool want_match) {
    std::vector<CIDR_MATCH> entries = make_list();
    for (auto _ : state) {
        CIDR_MATCH *match = cidr_match_execute(entries.data(), addr);
        if ((match != nullptr) != want_match)
            state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(match);
    }
}

void bm_cidr_match_miss(benchmark::State &state) {
    run_lookups(state, "192.0.2.1", false); // walks the whole list
}

void bm_cidr_match_middle(benchmark::State &state) {
    run_lookups(state, "10.19.136.7", true); // entry 5000
}

void bm_cidr_match_first(benchmark::State &state) {
    run_lookups(state, "10.0.0.200", true);
}

} // namespace

BENCHMARK(bm_cidr_match_miss);
BENCHMARK(bm_cidr_match_middle);
BENCHMARK(bm_cidr_match_first);
BENCHMARK_MAIN();
