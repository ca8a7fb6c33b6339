// mail_copy_bench.cpp - copying a 10 MB queued message into a file against
// a plain read/write copy of the same bytes, and mailbox locking cycles of
// contending processes against a bare fcntl lock/unlock loop.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include "mail_copy.h"
#include "mail_params.h"
#include "mbox_open.h"
#include "myflock.h"
#include "record.h"
#include "vstream.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares two library operations with bare system calls: copying a queue file into a mailbox
// file, and taking and releasing a mailbox lock under contention. The copy benchmarks share one
// queue file, written on first use and rewound for each iteration. The locking benchmarks hand a
// cycle to contend(), which runs it in forked children and waits for them. All files live in one
// temporary directory per process.
constexpr int message_lines = 100 * 1024; // 100 bytes each: 10 MB

// The static makes the directory on the first call; later calls return the same path, so the queue
// file and the mailbox end up side by side.
std::string bench_dir() {
    static std::string path = [] {
        char templ[] = "/tmp/vantrel-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        return std::string(templ);
    }();
    return path;
}

// The queue file: 10 MB of 99-byte lines, then the end of the content.
VSTREAM *queue_file() {
    // The file is written once, but each call opens a new stream on it, which the caller has to
    // close.
    static std::string path = [] {
        std::string p = bench_dir() + "/queuefile";
        VSTREAM *fp = vstream_fopen(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // With the newline that mail_copy is given as line ending, each line comes to 100 bytes.
        // The byte counts below multiply message_lines by 100 for that reason.
        std::string line(99, 'x');
        for (int i = 0; i < message_lines; i++)
            rec_put(fp, REC_TYPE_NORM, line.data(), static_cast<ssize_t>(line.size()));
        rec_put(fp, REC_TYPE_XTRA, "", 0);
        rec_put(fp, REC_TYPE_END, "", 0);
        vstream_fclose(fp);
        return p;
    }();
    return vstream_fopen(path.c_str(), O_RDONLY, 0);
}

std::string mailbox_path() {
    return bench_dir() + "/mailbox";
}

void mail_copy_to_file(benchmark::State &state) {
    // Argument 1 passes MAIL_COPY_TO_FILE and argument 0 passes no flags. The plain copy uses the
    // same argument to switch its fsync, so the runs pair up by argument.
    bool to_file = state.range(0) != 0;
    VSTREAM *src = queue_file();
    for (auto _ : state) {
        vstream_fseek(src, 0, SEEK_SET);
        VSTREAM *dst = vstream_fopen(mailbox_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (mail_copy("", "", "", src, dst, to_file ? MAIL_COPY_TO_FILE : 0, "\n", nullptr) != 0)
            state.SkipWithError("mail_copy failed");
    }
    state.SetBytesProcessed(state.iterations() * message_lines * 100);
    vstream_fclose(src);
}

void plain_read_write_copy(benchmark::State &state) {
    bool to_file = state.range(0) != 0;
    VSTREAM *src = queue_file();
    // The stream serves only to open and close the file. The loop reads and seeks on the
    // descriptor itself, so no stream buffering enters the baseline.
    int in = vstream_fileno(src);
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        lseek(in, 0, SEEK_SET);
        int out = open(mailbox_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ssize_t n;
        // Ends at end of file, where read returns 0, and also on a negative result. A write of
        // fewer bytes than were read is reported as an error.
        while ((n = read(in, buf.data(), buf.size())) > 0)
            if (write(out, buf.data(), static_cast<size_t>(n)) != n)
                state.SkipWithError("write failed");
        if (to_file)
            fsync(out);
        close(out);
    }
    state.SetBytesProcessed(state.iterations() * message_lines * 100);
    vstream_fclose(src);
}

constexpr int cycles_per_process = 200;

// Forks the processes, each running cycle() cycles_per_process times, and
// waits for all of them.
template <typename Cycle> void contend(benchmark::State &state, Cycle cycle) {
    int processes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<pid_t> pids;
        for (int p = 0; p < processes; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int i = 0; i < cycles_per_process; i++)
                    cycle();
                // _exit skips the exit handlers and the stdio buffers copied from the parent,
                // which would otherwise run or be flushed once more in each child.
                _exit(0);
            }
            pids.push_back(pid);
        }
        // The iteration ends when the slowest child has finished, so its wall time covers all the
        // contention.
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
    // With 4 processes, one iteration counts 4 * 200 = 800 cycles.
    state.SetItemsProcessed(state.iterations() * processes * cycles_per_process);
}

// One attempt per call, retried at once by the caller: the library's own
// retries sleep whole seconds.
void mbox_open_release(benchmark::State &state) {
    // Set before the fork, so that the children inherit it.
    var_flock_tries = 1;
    std::string path = mailbox_path();
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    DSN_BUF *why = dsb_create();
    contend(state, [&] {
        MBOX *mp;
        while ((mp = mbox_open(path.c_str(), O_APPEND | O_WRONLY | O_CREAT, 0600, nullptr,
                               (uid_t)-1, (gid_t)-1, MBOX_STYLE_FCNTL | MBOX_STYLE_DOTLOCK, "5.2.0",
                               why)) == nullptr)
            sched_yield();
        vstream_fclose(mp->fp);
        mbox_release(mp);
    });
    dsb_free(why);
}

void bare_fcntl_lock_unlock(benchmark::State &state) {
    std::string path = mailbox_path();
    close(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
    // The parent never runs the cycle, so this stays -1 there and each child opens its own
    // descriptor on its first cycle. The other 199 cycles reuse it, which keeps open() out of
    // nearly all of the loop.
    int fd = -1;
    contend(state, [&] {
        if (fd < 0)
            fd = open(path.c_str(), O_WRONLY | O_APPEND);
        // MYFLOCK_NOWAIT makes a busy lock fail at once; yielding then gives the holder a chance
        // to run, as in the mailbox loop above.
        while (myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) < 0)
            sched_yield();
        myflock(fd, MYFLOCK_STYLE_POSIX, MYFLOCK_UNLOCK);
    });
}

} // namespace

// Wall time is used because the processor time of this process leaves out waiting for the disk
// and, in the locking runs, the work of the children.
BENCHMARK(mail_copy_to_file)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_read_write_copy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mbox_open_release)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_fcntl_lock_unlock)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
