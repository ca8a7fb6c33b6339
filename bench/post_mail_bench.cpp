// post_mail_bench.cpp - posting a notice through the cleanup service.
//
// post_mail_fopen_nowait() to post_mail_fclose() of a 1 KB notice against
// a scripted cleanup service (a forked child, one connection per
// message), against a raw connect, the same record bytes in one write,
// and the read of the status; wall time.
//
//     .../bench/post_mail_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "attr.h"
#include "connect.h"
#include "listen.h"
#include "mail_params.h"
#include "msg.h"
#include "post_mail.h"
#include "rec_type.h"
#include "record.h"
#include "vstream.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void drop_message(int, const char *) {}

// The notice body: 16 lines of 64 bytes.
const std::string &body_line() {
    // 63 characters and a line end make 64 bytes, so 16 lines give the 1024 bytes of the notice.
    static const std::string line(63, 'n');
    return line;
}

constexpr int body_lines = 16;

// Holds the surroundings both benchmarks need: a temporary directory as working directory, the
// mail parameters, and a forked child that plays the cleanup service. The constructor sets all of
// it up, and the destructor ends the child before it removes the directory.
class bench_cleanup {
public:
    bench_cleanup() {
        char templ[] = "/tmp/vantrel-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        dir = templ;
        std::filesystem::create_directory(dir + "/public");
        // The service socket is named by the relative path public/cleanup, for listening as well
        // as for connecting, so the working directory has to be set first.
        if (chdir(dir.c_str()) < 0)
            abort();
        msg_output(drop_message);
        var_cleanup_service = const_cast<char *>("cleanup");
        var_myhostname = const_cast<char *>("host.example");
        var_mail_name = const_cast<char *>("Vantrel");
        var_int_filt_classes = const_cast<char *>("");
        var_ipc_timeout = 3600;
        signal(SIGPIPE, SIG_IGN);
        // Listening starts before the fork, so the socket is already there when the parent first
        // connects, even if the child has not run yet.
        int listen_fd = stream_listen("public/cleanup", 100, BLOCKING);
        if (listen_fd < 0)
            abort();
        // In the child pid is 0 and serve does not return. If it did, the child would go on to run
        // the benchmarks and then this destructor.
        if ((pid = fork()) == 0)
            serve(listen_fd);
        close(listen_fd);
    }

    ~bench_cleanup() {
        // The child accepts connections without end, so it has to be killed; the wait then reaps
        // it.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        (void)chdir("/");
        std::filesystem::remove_all(dir);
    }

private:
    std::string dir;
    pid_t pid = -1;

    // Sends the queue id, skips the flags list and the records up to the
    // end record, answers status 0.
    [[noreturn]] static void serve(int listen_fd) {
        VSTRING *buf = vstring_alloc(100);
        for (;;) {
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
            attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_STR("queue_id", "ABCDEF"), ATTR_TYPE_END);
            // The client reads the queue id before it sends anything. Without the flush the id
            // would stay in the buffer and both sides would wait for each other.
            vstream_fflush(fp);
            unsigned flags;
            attr_scan0(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT("flags", &flags), ATTR_TYPE_END);
            int type;
            // The loop ends at the end record, or when rec_get returns zero or less. The status is
            // sent in either case.
            while ((type = rec_get(fp, buf, 0)) > 0 && type != REC_TYPE_END)
                ;
            attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_INT("status", 0), ATTR_TYPE_END);
            // Closing writes out the buffered status and gives the client its end of file, which
            // the raw benchmark waits for.
            vstream_fclose(fp);
        }
    }
};

bench_cleanup &cleanup() {
    // Built on the first call, so the child is started only once a benchmark runs, and then shared
    // until the process exits.
    static bench_cleanup c;
    return c;
}

// What post_mail writes after the queue id: the flags and the records.
std::string record_bytes() {
    // A file in memory lets the record functions write through a stream while the finished bytes
    // are read back from the descriptor.
    int fd = memfd_create("records", 0);
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_INT("flags", 32), ATTR_TYPE_END);
    // This is the same moment as in the header lines below, 1 Jan 2027 00:00:00 UTC.
    rec_fprintf(fp, REC_TYPE_TIME, "%ld %ld", 1798761600L, 123456L);
    rec_fputs(fp, REC_TYPE_ATTR, "log_message_origin=local");
    rec_fputs(fp, REC_TYPE_ATTR, "trace_flags=0");
    rec_fputs(fp, REC_TYPE_FROM, "");
    rec_fputs(fp, REC_TYPE_RCPT, "postmaster@example.com");
    rec_fputs(fp, REC_TYPE_MESG, "");
    rec_fputs(fp, REC_TYPE_NORM, "Received: by host.example (Vantrel)");
    rec_fputs(fp, REC_TYPE_NORM, "\tid ABCDEF; Fri,  1 Jan 2027 00:00:00 +0000 (UTC)");
    rec_fputs(fp, REC_TYPE_NORM, "Date: Fri,  1 Jan 2027 00:00:00 +0000 (UTC)");
    for (int n = 0; n < body_lines; n++)
        rec_fputs(fp, REC_TYPE_NORM, body_line().c_str());
    rec_fputs(fp, REC_TYPE_XTRA, "");
    rec_fputs(fp, REC_TYPE_END, "");
    // The read below bypasses the stream, so its buffer has to reach the file before the
    // descriptor is moved back to the start.
    vstream_fflush(fp);
    std::string bytes;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        bytes.append(buf, (size_t)n);
    vstream_fclose(fp);
    return bytes;
}

void BM_post_mail(benchmark::State &state) {
    cleanup();
    for (auto _ : state) {
        VSTREAM *fp = post_mail_fopen_nowait("", "postmaster@example.com", 0, 0, nullptr);
        if (fp == nullptr) {
            state.SkipWithError("open failed");
            break;
        }
        for (int n = 0; n < body_lines; n++)
            post_mail_fputs(fp, body_line().c_str());
        if (post_mail_fclose(fp) != 0) {
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_raw_records(benchmark::State &state) {
    cleanup();
    // Built once and outside the timed loop, so that only the sending of the bytes is measured.
    static const std::string bytes = record_bytes();
    char buf[256];
    for (auto _ : state) {
        int fd = stream_connect("public/cleanup", BLOCKING, 0);
        // The queue id is read before the records are written, in the same order as the scripted
        // service expects.
        if (fd < 0 || read(fd, buf, sizeof(buf)) <= 0 ||
            write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
            state.SkipWithError("raw post failed");
            break;
        }
        // Reads the status and goes on until the service closes the connection, so one pass covers
        // the whole exchange.
        while (read(fd, buf, sizeof(buf)) > 0)
            ;
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Much of the work is done in the child, which the CPU time of this process would leave out, so
// real time is used.
BENCHMARK(BM_post_mail)->UseRealTime();
BENCHMARK(BM_raw_records)->UseRealTime();
BENCHMARK_MAIN();
