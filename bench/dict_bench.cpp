// dict_bench - lookups through the table registry on "internal" and
// "texthash" tables of 100k keys, against std::unordered_map.
#include "dict.h"
#include "dict_thash.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <utime.h>
#include <vector>

namespace {

constexpr int key_count = 100000;

const std::vector<std::string> &keys() {
    static std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(key_count);
        for (int i = 0; i < key_count; i++)
            v.push_back("user" + std::to_string(i * 7919 % 1000003) + "@example.com");
        return v;
    }();
    return k;
}

void BM_unordered_map_find(benchmark::State &state) {
    std::unordered_map<std::string, std::string> map;
    for (const std::string &k : keys())
        map.emplace(k, "value");
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys()[i++ % key_count]);
        benchmark::DoNotOptimize(it);
    }
}

BENCHMARK(BM_unordered_map_find);

void BM_dict_lookup_internal(benchmark::State &state) {
    static bool loaded = false;
    if (!loaded) {
        for (const std::string &k : keys())
            dict_update("bench_internal", k.c_str(), "value");
        loaded = true;
    }
    size_t i = 0;
    for (auto _ : state) {
        const char *value = dict_lookup("bench_internal", keys()[i++ % key_count].c_str());
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(BM_dict_lookup_internal);

void BM_dict_lookup_texthash(benchmark::State &state) {
    static bool loaded = false;
    if (!loaded) {
        char path[] = "/tmp/dict_bench_XXXXXX";
        int fd = mkstemp(path);
        FILE *fp = fdopen(fd, "w");
        for (const std::string &k : keys())
            fprintf(fp, "%s value\n", k.c_str());
        fclose(fp);
        struct utimbuf old = {.actime = 0, .modtime = 0};
        utime(path, &old);
        dict_register("bench_texthash", dict_thash_open(path, O_RDONLY, DICT_FLAG_NONE));
        unlink(path);
        loaded = true;
    }
    size_t i = 0;
    for (auto _ : state) {
        const char *value = dict_lookup("bench_texthash", keys()[i++ % key_count].c_str());
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(BM_dict_lookup_texthash);

} // namespace

BENCHMARK_MAIN();
