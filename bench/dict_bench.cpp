// dict_bench - lookups through the table registry on "internal" and
// "texthash" tables of 100k keys, against std::unordered_map.
#include "dict.h"
#include "dict_thash.h"
#include "table_keys.h"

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

// Each benchmark fills its table before the timed loop and then looks up the loaded keys in order,
// starting again at the first after the last. The two registry tables stay registered under their
// names for the whole process, so a static flag keeps a repeated call from loading them again,
// while the map is a local that is built anew.
void BM_unordered_map_find(benchmark::State &state) {
    std::unordered_map<std::string, std::string> map;
    for (const std::string &k : table_keys())
        map.emplace(k, "value");
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(table_keys()[i++ % table_key_count]);
        benchmark::DoNotOptimize(it);
    }
}

BENCHMARK(BM_unordered_map_find);

void BM_dict_lookup_internal(benchmark::State &state) {
    static bool loaded = false;
    if (!loaded) {
        for (const std::string &k : table_keys())
            dict_update("bench_internal", k.c_str(), "value");
        loaded = true;
    }
    size_t i = 0;
    for (auto _ : state) {
        const char *value =
            dict_lookup("bench_internal", table_keys()[i++ % table_key_count].c_str());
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
        for (const std::string &k : table_keys())
            fprintf(fp, "%s value\n", k.c_str());
        // Closing writes out the buffered lines, so the table is opened on a complete file.
        fclose(fp);
        // Moves the file's times back to the epoch, so it does not look freshly modified when it
        // is opened.
        struct utimbuf old = {.actime = 0, .modtime = 0};
        utime(path, &old);
        dict_register("bench_texthash", dict_thash_open(path, O_RDONLY, DICT_FLAG_NONE));
        // The name can go once the table is open, since the lookups go through the registered
        // table and not the path.
        unlink(path);
        loaded = true;
    }
    size_t i = 0;
    for (auto _ : state) {
        const char *value =
            dict_lookup("bench_texthash", table_keys()[i++ % table_key_count].c_str());
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(BM_dict_lookup_texthash);

} // namespace

BENCHMARK_MAIN();
