// schedd admission: 10000 single-recipient files with distinct addresses
// fed through schedd_active_feed(), against a loop that renames, opens,
// locks, reads every record of and closes the same files (the file work
// that admission cannot avoid). The files name a content filter, so no
// resolving service is needed. Also the peak resident size of a freshly
// started process that has admitted one message of 100000 recipients,
// against one of 10: the batch limit bounds the first. (A forked child
// would reuse the parent's free heap and show no growth at all, so the
// child runs this program anew.)
//
//   build/release/bench/schedd_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "myflock.h"
#include "rec_type.h"
#include "record.h"
#include "schedd.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int files = 10000;

// A private queue tree under /tmp with the queue directory as cwd.
// A child started by BM_schedd_peak_rss reuses its parent's tree.
constexpr const char *child_flag = "--peak-rss-child";

void queue_tree() {
    static bool done;
    if (done)
        return;
    done = true;
    std::string top;
    if (const char *inherited = getenv("SCHEDD_BENCH_TREE")) {
        top = inherited;
    } else {
        char tmpl[] = "/tmp/schedd-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        top = tmpl;
        FILE *cf = fopen((top + "/main.cf").c_str(), "w");
        fprintf(cf, "queue_directory = %s\nhash_queue_names = flush\n", top.c_str());
        fclose(cf);
        setenv("SCHEDD_BENCH_TREE", top.c_str(), 1);
    }
    setenv("MAIL_CONFIG", top.c_str(), 1);
    mail_conf_read();
    if (chdir(top.c_str()) < 0)
        abort();
    // What the queue manager's parameter tables would set.
    static char empty[] = "";
    var_defer_xports = var_def_filter_nexthop = empty;
    var_schedd_active_limit = var_schedd_rcpt_limit = 20000;
    var_schedd_msg_rcpt_limit = 10;
    var_dest_rcpt_limit = 50;
    var_init_dest_concurrency = 5;
    var_xport_refill_limit = 100;
    var_xport_refill_delay = 5;
    var_min_backoff_time = 300;
    var_max_backoff_time = 4000;
    for (const char *q : {"incoming", "active", "deferred", "corrupt", "defer", "bounce"})
        mkdir(q, 0700);
}

void write_file(const std::string &id, int nrcpt) {
    VSTREAM *fp =
        mail_queue_open(MAIL_QUEUE_INCOMING, id.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0700);
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", 0L, 0L, 0L, 0L, 0L);
    rec_fputs(fp, REC_TYPE_TIME, "1700000000 0");
    rec_fputs(fp, REC_TYPE_FILT, "smtp:[127.0.0.1]");
    rec_fputs(fp, REC_TYPE_FROM, "sender@example.test");
    for (int i = 0; i < nrcpt; i++)
        rec_fprintf(fp, REC_TYPE_RCPT, "user%d-%s@d%d.example.test", i, id.c_str(), i % 97);
    rec_fputs(fp, REC_TYPE_MESG, "");
    long data_offset = static_cast<long>(vstream_ftell(fp));
    rec_fputs(fp, REC_TYPE_NORM, "Subject: bench");
    rec_fputs(fp, REC_TYPE_NORM, "");
    rec_fputs(fp, REC_TYPE_NORM, "body");
    long size = static_cast<long>(vstream_ftell(fp)) - data_offset;
    rec_fputs(fp, REC_TYPE_XTRA, "");
    rec_fputs(fp, REC_TYPE_END, "");
    vstream_fseek(fp, 0, SEEK_SET);
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", size, data_offset,
                static_cast<long>(nrcpt), 0L, size);
    vstream_fclose(fp);
}

std::vector<std::string> fill_incoming(int count, int nrcpt) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; i++) {
        ids.push_back("B" + std::to_string(i));
        write_file(ids.back(), nrcpt);
    }
    return ids;
}

void empty_queue(const char *queue) {
    SCAN_DIR *scan = scan_dir_open(queue);
    vstring_ptr path(vstring_alloc(100));
    while (const char *id = mail_scan_dir_next(scan))
        unlink(mail_queue_path(path.get(), queue, id));
    scan_dir_close(scan);
}

// Ends every waiting entry, which ends the messages and removes their files.
void drop_messages() {
    for (SCHEDD_TRANSPORT *t = schedd_transport_list.next; t; t = t->peers.next) {
        SCHEDD_QUEUE *next;
        for (SCHEDD_QUEUE *q = t->queue_list.next; q; q = next) {
            next = q->peers.next;
            while (q->todo.next && q->todo.next->queue == q) {
                SCHEDD_ENTRY *e = q->todo.next;
                bool last = q->todo_refcount == 1;
                schedd_entry_done(e, SCHEDD_QUEUE_TODO);
                if (last)
                    break;
            }
        }
    }
}

void BM_schedd_admission(benchmark::State &state) {
    queue_tree();
    var_schedd_active_limit = var_schedd_rcpt_limit = 20000;
    var_schedd_msg_rcpt_limit = 10;
    var_dest_rcpt_limit = 50;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> ids = fill_incoming(files, 1);
        SCHEDD_SCAN *scan = schedd_scan_create(MAIL_QUEUE_INCOMING);
        state.ResumeTiming();
        for (const std::string &id : ids)
            if (schedd_active_feed(scan, id.c_str()) != 1)
                abort();
        state.PauseTiming();
        drop_messages();
        empty_queue(MAIL_QUEUE_ACTIVE);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_file_loop_baseline(benchmark::State &state) {
    queue_tree();
    vstring_ptr buf(vstring_alloc(100));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> ids = fill_incoming(files, 1);
        state.ResumeTiming();
        for (const std::string &id : ids) {
            if (mail_queue_rename(id.c_str(), MAIL_QUEUE_INCOMING, MAIL_QUEUE_ACTIVE) != 0)
                abort();
            VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, id.c_str(), O_RDWR, 0);
            if (fp == nullptr || myflock(vstream_fileno(fp), MYFLOCK_STYLE_POSIX,
                                         MYFLOCK_EXCLUSIVE | MYFLOCK_NOWAIT) < 0)
                abort();
            while (rec_get(fp, buf.get(), 0) > 0 && *vstring_str(buf.get()) != REC_TYPE_END) {
            }
            vstream_fclose(fp);
        }
        state.PauseTiming();
        empty_queue(MAIL_QUEUE_ACTIVE);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files);
}

// One line of /proc/self/status, in kB.
long status_kb(const char *key) {
    FILE *fp = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (fp && fgets(line, sizeof(line), fp))
        if (strncmp(line, key, strlen(key)) == 0)
            kb = atol(line + strlen(key));
    if (fp)
        fclose(fp);
    return kb;
}

// The peak resident size of this process once it has admitted the one
// file in incoming, written to descriptor 3 (the child side).
int peak_rss_child() {
    queue_tree();
    SCHEDD_SCAN *scan = schedd_scan_create(MAIL_QUEUE_INCOMING);
    if (schedd_active_feed(scan, "B0") != 1)
        return 1;
    long kb = status_kb("VmHWM:");
    return write(3, &kb, sizeof(kb)) == sizeof(kb) ? 0 : 1;
}

// The peak resident size, in a freshly started child, of admitting one
// message of n recipients.
void BM_schedd_peak_rss(benchmark::State &state) {
    queue_tree();
    const int nrcpt = static_cast<int>(state.range(0));
    long kb = 0;
    for (auto _ : state) {
        fill_incoming(1, nrcpt);
        int fds[2];
        if (pipe(fds) < 0)
            abort();
        pid_t pid = fork();
        if (pid == 0) {
            if (dup2(fds[1], 3) < 0)
                _exit(1);
            char self[] = "/proc/self/exe";
            char *argv[] = {self, const_cast<char *>(child_flag), nullptr};
            execv(self, argv);
            _exit(1);
        }
        close(fds[1]);
        if (read(fds[0], &kb, sizeof(kb)) != sizeof(kb))
            abort();
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        empty_queue(MAIL_QUEUE_ACTIVE);
    }
    state.counters["peak_rss_kb"] = static_cast<double>(kb);
}

} // namespace

BENCHMARK(BM_schedd_admission)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_file_loop_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_schedd_peak_rss)
    ->Arg(10)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], child_flag) == 0)
        return peak_rss_child();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
