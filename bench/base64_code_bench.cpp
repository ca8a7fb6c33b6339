// base64_code_bench.cpp - base64 encode and decode throughput.
#include "base64_code.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// Measures both directions on the same pseudo-random bytes, which come from a fixed seed and so
// repeat from run to run. Encoding is rated by its raw input and decoding by the base64 text it
// reads, so the two rates count different bytes: 64 raw bytes become 88 characters.
std::string input_bytes(size_t len) {
    std::string data(len, '\0');
    unsigned x = 12345;
    for (auto &ch : data) {
        x = x * 1103515245 + 12345;
        // Takes bits 16 to 23, since the lowest bits of such a generator repeat after very few
        // steps.
        ch = static_cast<char>(x >> 16);
    }
    return data;
}

void encode(benchmark::State &state) {
    std::string data = input_bytes(state.range(0));
    VSTRING *out = vstring_alloc(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_encode(out, data.data(), data.size()));
    vstring_free(out);
    state.SetBytesProcessed(state.iterations() * data.size());
}

void decode(benchmark::State &state) {
    std::string data = input_bytes(state.range(0));
    VSTRING *text = vstring_alloc(1);
    VSTRING *out = vstring_alloc(1);
    base64_encode(text, data.data(), data.size());
    // Saved here because the text is freed before the byte count is reported.
    ssize_t text_len = VSTRING_LEN(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_decode(out, vstring_str(text), VSTRING_LEN(text)));
    vstring_free(text);
    vstring_free(out);
    state.SetBytesProcessed(state.iterations() * text_len);
}

} // namespace

BENCHMARK(encode)->Arg(64)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);
BENCHMARK(decode)->Arg(64)->Arg(64 * 1024)->Arg(4 * 1024 * 1024);

BENCHMARK_MAIN();
