// vstream_bench.cpp - stream line reading and block writing against stdio.
//
// Works on a 200 MB file of 80-byte lines in /tmp, created before the
// benchmarks run and removed after.
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// This is 209,715,200 bytes, a multiple of both units below: 2,621,440 lines of 80 bytes, or
// 25,600 blocks of 8192. The throughput figures count exactly this many bytes per pass, so a new
// size should stay divisible by both.
constexpr size_t file_size = 200 * 1024 * 1024;
constexpr size_t line_len = 80;
constexpr size_t block_size = 8192;

std::string input_path;
std::string output_path;

std::string temp_name(const char *label) {
    std::string name = std::string("/tmp/vstream-bench-") + label + "-XXXXXX";
    // mkstemp() replaces the X's in place, so name then holds the real path. Only the path is
    // kept; the file stays behind, empty, for later opens.
    int fd = mkstemp(name.data());
    if (fd < 0)
        abort();
    close(fd);
    return name;
}

void make_input() {
    input_path = temp_name("in");
    output_path = temp_name("out");
    FILE *fp = fopen(input_path.c_str(), "w");
    // The newline counts towards the length: 79 x's and one '\n' make 80 bytes.
    std::string line(line_len - 1, 'x');
    line += '\n';
    for (size_t done = 0; done < file_size; done += line_len)
        fwrite(line.data(), 1, line.size(), fp);
    fclose(fp);
}

void vstream_read_lines(benchmark::State &state) {
    char line[1024];
    for (auto _ : state) {
        // Opening and closing are part of the timed work, and a fresh stream starts each pass at
        // the beginning of the file.
        VSTREAM *stream = vstream_fopen(input_path.c_str(), O_RDONLY, 0);
        size_t lines = 0;
        for (;;) {
            size_t len = 0;
            int ch;
            while ((ch = VSTREAM_GETC(stream)) != VSTREAM_EOF) {
                // One byte is held back for the terminator. Characters past 1023 are read but
                // dropped, so an overlong line would still count as one.
                if (len < sizeof(line) - 1)
                    line[len++] = static_cast<char>(ch);
                if (ch == '\n')
                    break;
            }
            // An empty line still stores its newline, so a length of zero means the end of the
            // file came before any character. A last line without a newline is still counted.
            if (len == 0)
                break;
            line[len] = 0;
            benchmark::DoNotOptimize(line);
            lines++;
        }
        vstream_fclose(stream);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

// The system's own line reader, which scans the stream buffer in blocks.
void vstream_vstring_get_lines(benchmark::State &state) {
    // The same string is reused for all lines and passes, which keeps its allocation out of the
    // measurement.
    VSTRING *line = vstring_alloc(100);
    for (auto _ : state) {
        VSTREAM *stream = vstream_fopen(input_path.c_str(), O_RDONLY, 0);
        size_t lines = 0;
        while (vstring_get(line, stream) != VSTREAM_EOF) {
            benchmark::DoNotOptimize(vstring_str(line));
            lines++;
        }
        vstream_fclose(stream);
        benchmark::DoNotOptimize(lines);
    }
    vstring_free(line);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

void stdio_read_lines(benchmark::State &state) {
    char line[1024];
    for (auto _ : state) {
        FILE *fp = fopen(input_path.c_str(), "r");
        size_t lines = 0;
        // At 80 bytes a line fits the buffer with room to spare, so each call returns one whole
        // line and the count matches the number of lines.
        while (fgets(line, sizeof(line), fp)) {
            benchmark::DoNotOptimize(line);
            lines++;
        }
        fclose(fp);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

void vstream_write_blocks(benchmark::State &state) {
    std::string block(block_size, 'b');
    for (auto _ : state) {
        // Without O_CREAT this depends on make_input() having created the file. O_TRUNC empties
        // it, so each pass writes from zero and the file does not grow between passes.
        VSTREAM *stream = vstream_fopen(output_path.c_str(), O_WRONLY | O_TRUNC, 0600);
        for (size_t done = 0; done < file_size; done += block_size)
            vstream_fwrite(stream, block.data(), static_cast<ssize_t>(block_size));
        // Closing flushes what is still buffered, so that last write belongs to the timed work and
        // its failure shows up here.
        if (vstream_fclose(stream) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

void stdio_write_blocks(benchmark::State &state) {
    std::string block(block_size, 'b');
    for (auto _ : state) {
        // Mode "w" truncates as O_TRUNC does above, so both writers start from an empty file.
        FILE *fp = fopen(output_path.c_str(), "w");
        for (size_t done = 0; done < file_size; done += block_size)
            fwrite(block.data(), 1, block_size, fp);
        if (fclose(fp) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

} // namespace

// One pass covers the whole file, so times are shown in milliseconds, and the two-second minimum
// lets the library repeat the pass for a steadier figure.
BENCHMARK(vstream_read_lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(vstream_vstring_get_lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(stdio_read_lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(vstream_write_blocks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(stdio_write_blocks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // The benchmarks take their paths from the two global strings, so these must be set before any
    // benchmark runs.
    make_input();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(input_path.c_str());
    unlink(output_path.c_str());
    return 0;
}
