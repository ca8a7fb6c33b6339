// safe_open_bench.cpp - opening and locking a file safely against the
// plain system calls.
#include "myflock.h"
#include "safe_open.h"
#include "vstream.h"
#include "vstring.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Times opening, exclusively locking and closing one existing file, through safe_open and myflock
// and then through open and fcntl. Both loops use the same temporary file, made on the first call
// here and removed by main after the runs.
std::string bench_file() {
    static std::string path = [] {
        char templ[] = "/tmp/vantrel-bench-XXXXXX";
        int fd = mkstemp(templ);
        close(fd);
        return std::string(templ);
    }();
    return path;
}

void safe_open_lock_close(benchmark::State &state) {
    std::string path = bench_file();
    VSTRING *why = vstring_alloc(100);
    for (auto _ : state) {
        VSTREAM *fp = safe_open(path.c_str(), O_RDWR, 0, nullptr, (uid_t)-1, (gid_t)-1, why);
        if (fp == nullptr ||
            myflock(vstream_fileno(fp), MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE) < 0)
            state.SkipWithError("safe_open or myflock failed");
        vstream_fclose(fp);
    }
    vstring_free(why);
}

void plain_open_lock_close(benchmark::State &state) {
    std::string path = bench_file();
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDWR);
        // Zeroed l_start and l_len with SEEK_SET cover the whole file, however long it grows.
        // Closing the descriptor drops the lock, so the next pass starts unlocked.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &lock) < 0)
            state.SkipWithError("open or fcntl failed");
        close(fd);
    }
}

} // namespace

BENCHMARK(safe_open_lock_close);
BENCHMARK(plain_open_lock_close);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Has to follow the runs, since both benchmarks open the file without O_CREAT.
    unlink(bench_file().c_str());
    return 0;
}
