// mkmap_bench - a 100k-entry dbm build through mkmap_append, against raw
// dbm_store of the same pairs (with their null bytes) into a new database.
//
// Run: mkmap_bench --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true
#include "dbm_private.h"
#include "dict.h"
#include "dict_dbm.h"
#include "mkmap.h"
#include "table_keys.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool dbm_linked = (dict_open_register(DICT_TYPE_DBM, dict_dbm_open), true);

// The array size counts the terminating null, so sizeof(value) below is 30 for 29 characters of
// text.
constexpr char value[] = "some value of ordinary length";

// The directory is made on the first call and its name kept, so both benchmarks and the cleanup in
// main work on the same path.
const std::string &table_path() {
    static std::string path = [] {
        char dir[] = "/tmp/mkmap_bench.XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        return std::string(dir) + "/table";
    }();
    return path;
}

void remove_table() {
    // The dbm library keeps a database in two files, with these suffixes added to the name. A
    // failed unlink is ignored, since on the first pass there is nothing to remove.
    unlink((table_path() + ".dir").c_str());
    unlink((table_path() + ".pag").c_str());
}

void bm_mkmap_build(benchmark::State &state) {
    for (auto _ : state) {
        // Removal is inside the timed loop in both benchmarks, so its cost falls on both sides.
        remove_table();
        MKMAP *mkmap =
            mkmap_open("dbm", table_path().c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_TRY1NULL);
        for (const std::string &k : table_keys())
            mkmap_append(mkmap, k.c_str(), value);
        mkmap_close(mkmap);
    }
    state.SetItemsProcessed(state.iterations() * table_key_count);
}

void bm_raw_dbm_store(benchmark::State &state) {
    for (auto _ : state) {
        remove_table();
        DBM *dbm =
            dbm_open(const_cast<char *>(table_path().c_str()), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (dbm == nullptr) {
            state.SkipWithError("dbm_open failed");
            // SkipWithError does not leave the loop by itself; without the break the null handle
            // would reach dbm_store.
            break;
        }
        for (const std::string &k : table_keys()) {
            // The extra byte stores the key's terminating null: a key "abc" has a dsize of 4.
            datum key = {.dptr = const_cast<char *>(k.c_str()), .dsize = int(k.size() + 1)};
            datum val = {.dptr = const_cast<char *>(value), .dsize = sizeof(value)};
            // dbm_store returns 1 when DBM_INSERT meets a key that exists, so only a negative
            // result is an error.
            if (dbm_store(dbm, key, val, DBM_INSERT) < 0)
                state.SkipWithError("dbm_store failed");
        }
        dbm_close(dbm);
    }
    state.SetItemsProcessed(state.iterations() * table_key_count);
}

BENCHMARK(bm_mkmap_build)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(bm_raw_dbm_store)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_table();
    std::string path = table_path();
    // Cutting at the last slash drops "/table" and leaves the directory. rmdir needs it empty, so
    // the table files go first.
    rmdir(path.substr(0, path.rfind('/')).c_str());
    return 0;
}
