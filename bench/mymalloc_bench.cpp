// mymalloc_bench.cpp - small blocks through the checked allocator, against
// the system's malloc and free.
#include "mymalloc.h"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace {

void bm_mymalloc_myfree(benchmark::State &state) {
    auto len = static_cast<ssize_t>(state.range(0));
    for (auto _ : state) {
        void *p = mymalloc(len);
        benchmark::DoNotOptimize(p);
        myfree(p);
    }
}

void bm_malloc_free(benchmark::State &state) {
    auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = malloc(len);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

} // namespace

BENCHMARK(bm_mymalloc_myfree)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(bm_malloc_free)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK_MAIN();
