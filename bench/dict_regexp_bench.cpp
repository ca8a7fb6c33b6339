// dict_regexp_bench - a key that misses all 1,000 rules of a regexp and of
// a pcre table, against a raw regexec()/pcre_exec() loop over the same
// expressions compiled with the tables' default options.
//
// Run: dict_regexp_bench --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true
#include "dict.h"
#include "dict_pcre.h"
#include "dict_regexp.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pcre.h>
#include <regex.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int rule_count = 1000;
// The key begins with "Subject:", so it passes the literal prefix of every rule and fails only
// once .* has found neither "offer" nor "deal" in the rest of the line.
constexpr const char miss_key[] = "Subject: quarterly report for nobody@example.org";

// Header-check style expressions, none of which matches miss_key.
const std::vector<std::string> &expressions() {
    // Built on first use and shared by all four benchmarks, so tables and raw loops run the same
    // expressions in the same order. For i = 7 the entry is
    // ^Subject:.*(offer|deal)7[a-z]+@spam7\.example.
    static std::vector<std::string> e = [] {
        std::vector<std::string> v;
        for (int i = 0; i < rule_count; i++)
            v.push_back("^Subject:.*(offer|deal)" + std::to_string(i) + "[a-z]+@spam" +
                        std::to_string(i) + "\\.example");
        return v;
    }();
    return e;
}

DICT *open_table(DICT_OPEN_FN open_fn) {
    // mkstemp() writes the chosen name into this array, so it has to be writable. The expressions
    // contain no slash, which keeps the /.../ delimiters in the table file unambiguous.
    char path[] = "/tmp/dict_regexp_bench_XXXXXX";
    int fd = mkstemp(path);
    FILE *fp = fdopen(fd, "w");
    for (const std::string &expr : expressions())
        fprintf(fp, "/%s/ REJECT\n", expr.c_str());
    // Flushes the buffered rules and closes fd; without it open_fn could read a truncated table.
    fclose(fp);
    DICT *dict = open_fn(path, O_RDONLY, DICT_FLAG_NONE);
    unlink(path);
    return dict;
}

void run_table(benchmark::State &state, DICT *dict) {
    for (auto _ : state) {
        const char *value = dict->lookup(dict, miss_key);
        // A null value alone does not prove a miss: a failed lookup may return null too, so
        // dict->error must also be clear.
        if (value != nullptr || dict->error != DICT_ERR_NONE)
            state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(value);
    }
}

void bm_regexp_table_miss(benchmark::State &state) {
    // The library may call this function several times while it settles on an iteration count. The
    // static table is opened once, outside the timed loop, and stays open until the process ends.
    static DICT *dict = open_table(dict_regexp_open);
    run_table(state, dict);
}

void bm_regexp_raw_miss(benchmark::State &state) {
    static std::vector<regex_t> compiled = [] {
        // Sized up front so that regcomp() fills each element in place.
        std::vector<regex_t> v(rule_count);
        for (int i = 0; i < rule_count; i++)
            if (regcomp(&v[i], expressions()[i].c_str(), REG_ICASE | REG_EXTENDED | REG_NOSUB))
                abort();
        return v;
    }();
    for (auto _ : state) {
        int matched = 0;
        // There is no early exit, so each iteration tries all 1000 expressions, as a key that
        // misses must.
        for (const regex_t &re : compiled)
            matched += regexec(&re, miss_key, 0, nullptr, 0) == 0;
        if (matched)
            state.SkipWithError("unexpected match");
        benchmark::DoNotOptimize(matched);
    }
}

void bm_pcre_table_miss(benchmark::State &state) {
    static DICT *dict = open_table(dict_pcre_open);
    run_table(state, dict);
}

void bm_pcre_raw_miss(benchmark::State &state) {
    struct engine {
        pcre *pattern;
        pcre_extra *hints;
    };

    static std::vector<engine> compiled = [] {
        std::vector<engine> v;
        for (const std::string &expr : expressions()) {
            const char *error;
            int offset;
            pcre *p =
                pcre_compile(expr.c_str(), PCRE_CASELESS | PCRE_DOTALL, &error, &offset, nullptr);
            if (p == nullptr)
                abort();
            // pcre_study() may return null when it has nothing to add, and pcre_exec() accepts
            // null hints.
            v.push_back({.pattern = p, .hints = pcre_study(p, 0, &error)});
        }
        return v;
    }();
    // pcre_exec() wants a multiple of three: two thirds hold offset pairs and the last third is
    // its workspace, so 297 gives room for 99 pairs.
    int offsets[297];
    int len = static_cast<int>(strlen(miss_key));
    for (auto _ : state) {
        int matched = 0;
        for (const engine &e : compiled)
            matched += pcre_exec(e.pattern, e.hints, miss_key, len, 0, 0, offsets, 297) >= 0;
        if (matched)
            state.SkipWithError("unexpected match");
        benchmark::DoNotOptimize(matched);
    }
}

BENCHMARK(bm_regexp_table_miss);
BENCHMARK(bm_regexp_raw_miss);
BENCHMARK(bm_pcre_table_miss);
BENCHMARK(bm_pcre_raw_miss);

} // namespace

BENCHMARK_MAIN();
