// tok822_bench.cpp - address header parsing and writing cost per address
// for headers of 1k, 10k and 100k addresses, without a token limit. A flat
// cost per address across the sizes means the parser is linear in the
// header size.
//
//     tok822_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "tok822.h"
#include "vstring.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// A header value of count addresses in the usual mix: display names with
// route addresses, bare addresses with comments, quoted local parts.
std::string address_header(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ", ";
        std::string n = std::to_string(i);
        switch (i % 3) {
        case 0:
            text += "User Number" + n + " <user" + n + "@example.com>";
            break;
        case 1:
            text += "bare" + n + "@sub.example.org (comment " + n + ")";
            break;
        default:
            text += "\"quoted " + n + "\"@example.net";
        }
    }
    return text;
}

void BM_tok822_parse_externalize(benchmark::State &state) {
    int count = static_cast<int>(state.range(0));
    std::string text = address_header(count);
    VSTRING *out = vstring_alloc(text.size() + 100);

    for (auto _ : state) {
        TOK822 *tree = tok822_parse_limit(text.c_str(), 0);
        tok822_externalize(out, tree, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        benchmark::DoNotOptimize(vstring_str(out));
        tok822_free_tree(tree);
    }
    vstring_free(out);
    state.counters["ns_per_address"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_tok822_parse_externalize)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
