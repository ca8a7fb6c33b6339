// mail_stream_bench.cpp - committing new queue files: mail_stream_file()
// to mail_stream_finish() with 4 KB of records, from 1 and 8 processes at
// once, against open, write, fsync and rename of the same bytes, with and
// without the directory sync. Wall time: each iteration is one file per
// process. Run in a directory on the file system under test:
//
//     cd /var/tmp && .../bench/mail_stream_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "fsync_dir.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_stream.h"
#include "mymalloc.h"
#include "record.h"
#include "vstream.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int record_count = 50;
constexpr int record_len = 80; // 50 records of 82 bytes: about 4 KB

// A private queue directory as the current directory, removed at exit.
class bench_queue {
public:
    bench_queue() {
        char templ[] = "vantrel-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        dir = std::filesystem::absolute(templ).string();
        std::filesystem::create_directory(dir + "/incoming");
        std::filesystem::create_directory(dir + "/plain");
        if (chdir(dir.c_str()) < 0)
            abort();
        var_hash_queue_names = mystrdup("deferred");
        var_hash_queue_depth = 1;
        var_long_queue_ids = 0;
    }

    ~bench_queue() {
        (void)chdir("/");
        std::filesystem::remove_all(dir);
    }

    // Empties the queues between runs so that directories stay small.
    void clear() {
        for (const char *queue : {"incoming", "plain"})
            for (const auto &entry : std::filesystem::directory_iterator(dir + "/" + queue))
                std::filesystem::remove(entry.path());
    }

private:
    std::string dir;
};

bench_queue &queue() {
    static bench_queue q;
    return q;
}

// The bytes that both ways write.
const std::string &payload() {
    static std::string bytes = [] {
        std::string b;
        for (int i = 0; i < record_count; i++)
            b += "N" + std::string(1, (char)record_len) + std::string(record_len, 'x');
        return b;
    }();
    return bytes;
}

bool commit_mail_stream() {
    MAIL_STREAM *info = mail_stream_file(MAIL_QUEUE_INCOMING, nullptr, nullptr, 0);
    const std::string line(record_len, 'x');
    for (int i = 0; i < record_count; i++)
        rec_put(info->stream, REC_TYPE_NORM, line.data(), record_len);
    return mail_stream_finish(info, nullptr) == 0;
}

bool commit_plain(bool sync_dir) {
    static int serial;
    std::string temp = "plain/" + std::to_string(getpid()) + "." + std::to_string(++serial);
    std::string final_name = temp + ".done";
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const std::string &bytes = payload();
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size() && fsync(fd) == 0 &&
              close(fd) == 0 && rename(temp.c_str(), final_name.c_str()) == 0 &&
              (!sync_dir || fsync_dir("plain") == 0);
    return ok;
}

// Runs commit in each of procs processes once; false when any failed.
template <typename Commit> bool in_processes(int procs, Commit commit) {
    for (int i = 0; i < procs; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(commit() ? 0 : 1);
        if (pid < 0)
            return false;
    }
    bool ok = true;
    for (int status, i = 0; i < procs; i++)
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ok = false;
    return ok;
}

template <typename Commit> void run(benchmark::State &state, Commit commit) {
    queue().clear();
    int procs = (int)state.range(0);
    for (auto _ : state)
        if (!in_processes(procs, commit))
            state.SkipWithError("commit failed");
    state.SetItemsProcessed(state.iterations() * procs);
}

void mail_stream_commit(benchmark::State &state) {
    run(state, commit_mail_stream);
}

void plain_commit_with_dir_sync(benchmark::State &state) {
    run(state, [] { return commit_plain(true); });
}

void plain_commit_without_dir_sync(benchmark::State &state) {
    run(state, [] { return commit_plain(false); });
}

BENCHMARK(mail_stream_commit)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(plain_commit_with_dir_sync)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(plain_commit_without_dir_sync)->Arg(1)->Arg(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
