// record_bench.cpp - writing and reading queue-file records against a
// buffered copy of the same bytes through the same kind of stream.
//
//     build/release/bench/record_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t total_bytes = 4 << 20;

// A seekable file in memory, so that the disk does not take part.
VSTREAM *memory_file() {
    int fd = memfd_create("record_bench", 0);
    if (fd < 0)
        abort();
    return vstream_fdopen(fd, O_RDWR);
}

// Text lines of the given length, as a message body is stored.
void records_write_read(benchmark::State &state) {
    const size_t line_len = (size_t)state.range(0);
    const std::string line(line_len, 'x');
    const size_t count = total_bytes / line_len;
    VSTREAM *stream = memory_file();
    VSTRING *buf = vstring_alloc(line_len + 1);

    for (auto _ : state) {
        vstream_fseek(stream, 0, SEEK_SET);
        for (size_t i = 0; i < count; i++)
            rec_put(stream, REC_TYPE_NORM, line.data(), (ssize_t)line_len);
        rec_put(stream, REC_TYPE_END, "", 0);
        vstream_fseek(stream, 0, SEEK_SET);
        size_t seen = 0;
        while (rec_get(stream, buf, 0) == REC_TYPE_NORM)
            seen++;
        if (seen != count)
            state.SkipWithError("records lost");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * count * line_len));
    vstring_free(buf);
    vstream_fclose(stream);
}

// The same payload and the same number of writes and reads, without the
// record framing.
void buffered_copy(benchmark::State &state) {
    const size_t line_len = (size_t)state.range(0);
    const std::string line(line_len, 'x');
    const size_t count = total_bytes / line_len;
    VSTREAM *stream = memory_file();
    std::string buf(line_len, 0);

    for (auto _ : state) {
        vstream_fseek(stream, 0, SEEK_SET);
        for (size_t i = 0; i < count; i++)
            vstream_fwrite(stream, line.data(), (ssize_t)line_len);
        vstream_fseek(stream, 0, SEEK_SET);
        size_t seen = 0;
        while (seen < count &&
               vstream_fread(stream, buf.data(), (ssize_t)line_len) == (ssize_t)line_len)
            seen++;
        if (seen != count)
            state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * count * line_len));
    vstream_fclose(stream);
}

BENCHMARK(records_write_read)->Arg(80)->Arg(1000);
BENCHMARK(buffered_copy)->Arg(80)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
