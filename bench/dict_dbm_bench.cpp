// dict_dbm_bench - "dbm" lookups of 100k keys, with and without
// DICT_FLAG_LOCK, against raw dbm_fetch; a cache cleanup walk over 100k
// entries against a raw dbm_firstkey/dbm_nextkey loop that fetches each
// value.
#include "dbm_private.h"
#include "dict.h"
#include "dict_cache.h"
#include "dict_dbm.h"
#include "events.h"
#include "table_keys.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool dbm_linked = (dict_open_register(DICT_TYPE_DBM, dict_dbm_open), true);

// The database is older than a second, as a table between rebuilds is.
void age_database(const std::string &path) {
    time_t past = time(nullptr) - 60;
    struct utimbuf ut = {.actime = past, .modtime = past};
    utime((path + ".pag").c_str(), &ut);
}

// A database of 100k keys stored as the table stores them (with their
// null bytes), built once per process.
const std::string &database() {
    static std::string path = [] {
        char dir[] = "/tmp/dict_dbm_bench.XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        std::string p = std::string(dir) + "/table";
        DICT *dict = dict_dbm_open(p.c_str(), O_RDWR | O_CREAT, DICT_FLAG_TRY1NULL);
        dict->stat_fd = -1; // a build
        for (const std::string &k : table_keys())
            dict->update(dict, k.c_str(), "some value of ordinary length");
        dict->close(dict);
        age_database(p);
        atexit([] {
            std::string dir_name = path.substr(0, path.rfind('/'));
            unlink((path + ".dir").c_str());
            unlink((path + ".pag").c_str());
            rmdir(dir_name.c_str());
        });
        return p;
    }();
    return path;
}

void BM_raw_dbm_fetch(benchmark::State &state) {
    DBM *dbm = dbm_open(const_cast<char *>(database().c_str()), O_RDONLY, 0);
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = table_keys()[i++ % table_key_count];
        datum value = dbm_fetch(dbm, datum{.dptr = const_cast<char *>(k.c_str()),
                                           .dsize = static_cast<int>(k.size() + 1)});
        benchmark::DoNotOptimize(value);
    }
    dbm_close(dbm);
}

BENCHMARK(BM_raw_dbm_fetch);

void dict_dbm_lookups(benchmark::State &state, int flags) {
    DICT *dict = dict_dbm_open(database().c_str(), O_RDONLY, flags);
    size_t i = 0;
    for (auto _ : state) {
        const char *value = dict->lookup(dict, table_keys()[i++ % table_key_count].c_str());
        benchmark::DoNotOptimize(value);
    }
    dict->close(dict);
}

void BM_dict_dbm_lookup(benchmark::State &state) {
    dict_dbm_lookups(state, DICT_FLAG_NONE);
}

BENCHMARK(BM_dict_dbm_lookup);

void BM_dict_dbm_lookup_locked(benchmark::State &state) {
    dict_dbm_lookups(state, DICT_FLAG_LOCK);
}

BENCHMARK(BM_dict_dbm_lookup_locked);

void BM_raw_dbm_walk(benchmark::State &state) {
    DBM *dbm = dbm_open(const_cast<char *>(database().c_str()), O_RDONLY, 0);
    for (auto _ : state) {
        int count = 0;
        for (datum k = dbm_firstkey(dbm); k.dptr != nullptr; k = dbm_nextkey(dbm)) {
            datum value = dbm_fetch(dbm, k);
            benchmark::DoNotOptimize(value);
            count++;
        }
        if (count < table_key_count) // a cache run adds its time stamp
            state.SkipWithError("short walk");
    }
    dbm_close(dbm);
}

BENCHMARK(BM_raw_dbm_walk)->Unit(benchmark::kMillisecond);

int keep_all(const char *, const char *, void *context) {
    ++*static_cast<int *>(context);
    return 1;
}

// One full cleanup run per iteration, its steps called as the event loop
// would call them.
void cache_walks(benchmark::State &state, int flags) {
    DICT_CACHE *cache =
        dict_cache_open(("dbm:" + database()).c_str(), O_RDWR, flags | DICT_FLAG_REPLACE);
    int count = 0;
    dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(3600),
                       CA_DICT_CACHE_CTL_VALIDATOR(keep_all), CA_DICT_CACHE_CTL_CONTEXT(&count),
                       CA_DICT_CACHE_CTL_END);
    for (auto _ : state) {
        count = 0;
        do {
            dict_cache_clean_event(EVENT_TIMEOUT, cache);
        } while (cache->saved_curr_key != nullptr);
        if (count != table_key_count)
            state.SkipWithError("short walk");
        // The run stored its completion time just now; runs are an
        // interval apart, so the next one finds an aged file.
        state.PauseTiming();
        age_database(database());
        state.ResumeTiming();
    }
    dict_cache_close(cache);
}

void BM_dict_cache_walk(benchmark::State &state) {
    cache_walks(state, DICT_FLAG_NONE);
}

BENCHMARK(BM_dict_cache_walk)->Unit(benchmark::kMillisecond);

void BM_dict_cache_walk_locked(benchmark::State &state) {
    cache_walks(state, DICT_FLAG_LOCK);
}

BENCHMARK(BM_dict_cache_walk_locked)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
