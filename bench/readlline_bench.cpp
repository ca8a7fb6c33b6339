// readlline_bench.cpp - logical lines from a 1M-line file, against
// std::getline over the same file as a baseline for the raw line split.
#include "readlline.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int line_count = 1000000;

// A configuration-like file: mostly "name = value" lines, every tenth a
// continuation, every fiftieth a comment.
char bench_path[] = "/tmp/readlline_bench.XXXXXX";

const std::string &bench_file() {
    static const std::string path = [] {
        // mkstemp writes the final name into bench_path, which is why that is a writable array. It
        // is global so that the exit handler, which captures nothing, can reach it.
        int fd = mkstemp(bench_path);
        if (fd < 0)
            abort();
        FILE *fp = fdopen(fd, "w");
        for (int i = 0; i < line_count; i++) {
            // Multiples of 50 are also multiples of 10, so this test comes first. Of 100 lines, 2
            // are comments, 8 are continuations and 90 are settings.
            if (i % 50 == 0)
                fprintf(fp, "# comment line %d\n", i);
            else if (i % 10 == 0)
                fprintf(fp, "    continued value %d\n", i);
            else
                fprintf(fp, "parameter_%d = some value for %d\n", i, i);
        }
        fclose(fp);
        atexit([] { unlink(bench_path); });
        return std::string(bench_path);
    }();
    return path;
}

void readlline_file(benchmark::State &state) {
    const std::string &path = bench_file();
    VSTRING *buf = vstring_alloc(100);
    int64_t lines = 0;
    for (auto _ : state) {
        VSTREAM *fp = vstream_fopen(path.c_str(), O_RDONLY, 0);
        int lineno = 0;
        while (readlline(buf, fp, &lineno))
            benchmark::DoNotOptimize(vstring_str(buf));
        // Adds the line number reached, not the number of loop passes: a logical line can span
        // several lines of the file, and getline_file counts file lines.
        lines += lineno;
        vstream_fclose(fp);
    }
    vstring_free(buf);
    state.SetItemsProcessed(lines);
}

void getline_file(benchmark::State &state) {
    const std::string &path = bench_file();
    // Declared outside the loop so that its storage is reused, as buf is in readlline_file.
    std::string line;
    int64_t lines = 0;
    for (auto _ : state) {
        std::ifstream in(path);
        while (std::getline(in, line)) {
            benchmark::DoNotOptimize(line.data());
            lines++;
        }
    }
    state.SetItemsProcessed(lines);
}

} // namespace

BENCHMARK(readlline_file)->Unit(benchmark::kMillisecond);
BENCHMARK(getline_file)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
