// vbuf_print_bench.cpp - formatting "%s %d %ld" into a VSTRING, against
// snprintf into a fixed buffer.
#include "vstring.h"

#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

void bm_vstring_sprintf(benchmark::State &state) {
    // One buffer serves every pass, so its allocation and release stay outside the timed loop.
    VSTRING *vp = vstring_alloc(100);
    long n = 0;
    for (auto _ : state) {
        // The counter changes the text on each pass, starting with the 14 characters of "queue-id
        // 250 0" and growing as n gains digits.
        vstring_sprintf(vp, "%s %d %ld", "queue-id", 250, n++);
        benchmark::DoNotOptimize(vstring_str(vp));
    }
    vstring_free(vp);
}

void bm_snprintf(benchmark::State &state) {
    char buf[100];
    long n = 0;
    for (auto _ : state) {
        // The buffer cannot overflow: even a 20-character long gives 8 + 1 + 3 + 1 + 20 = 33
        // characters, plus the terminator.
        snprintf(buf, sizeof(buf), "%s %d %ld", "queue-id", 250, n++);
        benchmark::DoNotOptimize(buf);
    }
}

// With width and flags every directive goes through snprintf().
void bm_vstring_sprintf_padded(benchmark::State &state) {
    VSTRING *vp = vstring_alloc(100);
    long n = 0;
    for (auto _ : state) {
        // The padding fixes the length at 10 + 1 + 5 + 1 + 8 = 25 characters until n needs more
        // than eight hex digits.
        vstring_sprintf(vp, "%-10s %5d %08lx", "queue-id", 250, n++);
        benchmark::DoNotOptimize(vstring_str(vp));
    }
    vstring_free(vp);
}

void bm_snprintf_padded(benchmark::State &state) {
    char buf[100];
    long n = 0;
    for (auto _ : state) {
        snprintf(buf, sizeof(buf), "%-10s %5d %08lx", "queue-id", 250, n++);
        benchmark::DoNotOptimize(buf);
    }
}

} // namespace

BENCHMARK(bm_vstring_sprintf);
BENCHMARK(bm_snprintf);
BENCHMARK(bm_vstring_sprintf_padded);
BENCHMARK(bm_snprintf_padded);
BENCHMARK_MAIN();
