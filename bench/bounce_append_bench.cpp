// bounce_append_bench.cpp - the notification clients and the delivery log
// line.
//
// bounce_append() recipients per second against a scripted bounce
// service (a forked child, one connection per request), against a raw
// connect, write, read and close of the same request bytes; wall time.
// log_adhoc() lines per second against snprintf() of the same text. The
// log goes to a channel that drops it.
//
//     .../bench/bounce_append_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "bounce.h"
#include "connect.h"
#include "dsn.h"
#include "listen.h"
#include "log_adhoc.h"
#include "mail_params.h"
#include "msg.h"
#include "msg_stats.h"
#include "rcpt_buf.h"
#include "vstream.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends one fixed sample through the notification client and the log writer, and compares both
// with hand-made equivalents. The first call of service() starts the child on a socket in a
// temporary directory and sets process-wide state (current directory, mail parameters, log
// output), so the benchmarks that use the client or the log call it before their loop. The child
// looks at a request just closely enough to find its end. request_bytes() renders the request
// once, so that the raw baseline can send it without the attribute writer.
void drop_message(int, const char *) {}

// The string fields point at literals, so the object owns no memory and a copy of its DSN stays
// valid. Each time stamp is copied from the previous stage before it is advanced, so the order of
// the assignments matters: 1 second up to active, 2 seconds for connection setup and 12 for
// delivery.
struct sample {
    MSG_STATS stats;
    RECIPIENT rcpt{};
    DSN dsn{};

    sample() {
        msg_stats_init(&stats);
        msg_time_now(&stats.incoming_arrival);
        stats.active_arrival = stats.incoming_arrival;
        stats.active_arrival.sec += 1;
        stats.agent_handoff = stats.active_arrival;
        stats.agent_handoff.usec = (stats.agent_handoff.usec + 120000) % 1000000;
        stats.conn_setup_done = stats.agent_handoff;
        stats.conn_setup_done.sec += 2;
        stats.deliver_done = stats.conn_setup_done;
        stats.deliver_done.sec += 12;
        // The snprintf() baseline prints this plus one, as conn_use=3.
        stats.reuse_count = 2;
        rcpt.offset = 1234;
        rcpt.dsn_orcpt = "rfc822;Joe.Orig@example.com";
        rcpt.orig_addr = "Joe.Orig@example.com";
        rcpt.address = "joe@example.com";
        dsn = DSN{.status = "5.1.1",
                  .action = "failed",
                  .reason = "host mx.example.com[192.0.2.1] said: 550 5.1.1 no such user",
                  .dtype = "smtp",
                  .dtext = "550 5.1.1 no such user",
                  .mtype = "dns",
                  .mname = "mx.example.com"};
    }
};

// Built on the first call and then shared, so the time stamps stay the same for the rest of the
// run.
sample &the_sample() {
    static sample s;
    return s;
}

// A queue directory with private/bounce served by a forked child that
// answers every request with status 0 and closes the connection.
class bench_service {
public:
    bench_service() {
        char templ[] = "/tmp/vantrel-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        dir = templ;
        std::filesystem::create_directory(dir + "/private");
        // The endpoint below is a relative path, so the change of directory has to come before the
        // listen call and stay in force while clients connect.
        if (chdir(dir.c_str()) < 0)
            abort();
        int listen_fd = stream_listen("private/bounce", 100, BLOCKING);
        if (listen_fd < 0)
            abort();
        // serve() does not return, so only the parent goes on from here. The socket is already
        // listening, which lets early connections queue until the child accepts them.
        if ((pid = fork()) == 0)
            serve(listen_fd);
        close(listen_fd);
        msg_output(drop_message);
        var_bounce_service = const_cast<char *>("bounce");
        var_defer_service = const_cast<char *>("defer");
        var_trace_service = const_cast<char *>("trace");
        var_ipc_timeout = 3600;
        var_delay_max_res = 2;
        // A write to a connection that the child has closed then fails with an error instead of
        // ending the benchmark process.
        signal(SIGPIPE, SIG_IGN);
    }

    // Runs at normal program exit, since service() holds the object in a static. The child loops
    // forever and must be killed, and the process leaves the directory before it is removed.
    ~bench_service() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        (void)chdir("/");
        std::filesystem::remove_all(dir);
    }

private:
    std::string dir;
    pid_t pid = -1;

    // Reads one NUL-form list (names and values up to an empty name).
    [[noreturn]] static void serve(int listen_fd) {
        // Split so that the NUL and the digit 0 are not read as one octal escape. The array is 10
        // bytes with the literal's own terminating NUL, which is sent as the empty name that ends
        // the list.
        static const char reply[] = "status\0"
                                    "0\0";
        for (;;) {
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            char buf[4096];
            std::string got;
            bool done = false;
            ssize_t n;
            // A request can arrive in several pieces, so the whole of what has been collected is
            // checked again after each read. End of input or an error also ends the loop, and the
            // reply is still attempted.
            while (!done && (n = read(fd, buf, sizeof(buf))) > 0) {
                got.append(buf, (size_t)n);
                done = list_complete(got);
            }
            (void)!write(fd, reply, sizeof(reply)); // includes the end marker NUL
            close(fd);
        }
    }

    // A list ends with an empty name: a NUL where a name starts.
    static bool list_complete(const std::string &bytes) {
        // Walks name and value pairs instead of searching for two NULs in a row, because an empty
        // value produces those too. For "flags", "0" and the end marker, the name ends at 5, the
        // value at 7, and the NUL at 8 completes the list. With just the first 8 bytes, position 8
        // is past the end and the answer is false.
        size_t pos = 0;
        for (;;) {
            if (pos >= bytes.size())
                return false;
            if (bytes[pos] == 0)
                return true;
            size_t name_end = bytes.find('\0', pos);
            if (name_end == std::string::npos)
                return false;
            size_t value_end = bytes.find('\0', name_end + 1);
            if (value_end == std::string::npos)
                return false;
            pos = value_end + 1;
        }
    }
};

bench_service &service() {
    static bench_service s;
    return s;
}

// The request that bounce_append() sends for the sample.
std::string request_bytes() {
    sample &s = the_sample();
    DSN my_dsn = s.dsn;
    // A memory file takes the whole request without a reader on the other side, so its size is not
    // bound to a pipe's capacity.
    int fd = memfd_create("request", 0);
    VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
    attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_NREQ, NOTIFY_REQ_APPEND),
                SEND_ATTR_INT("flags", 0), SEND_ATTR_STR("queue_id", "4F2A1B3C"),
                SEND_ATTR_FUNC(rcpt_print, &s.rcpt), SEND_ATTR_FUNC(dsn_print, &my_dsn),
                ATTR_TYPE_END);
    // The bytes must leave the stream buffer before the descriptor is rewound and read directly,
    // or they would be missing from the result.
    vstream_fflush(fp);
    std::string bytes;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        bytes.append(buf, (size_t)n);
    vstream_fclose(fp);
    return bytes;
}

void BM_bounce_append(benchmark::State &state) {
    service();
    sample &s = the_sample();
    for (auto _ : state)
        if (bounce_append(0, "4F2A1B3C", &s.stats, &s.rcpt, "mx.example.com[192.0.2.1]:25",
                          &s.dsn) != 0)
            state.SkipWithError("bounce_append failed");
    state.SetItemsProcessed(state.iterations());
}

void BM_raw_request(benchmark::State &state) {
    service();
    // Static, so repeated calls by the benchmark library do not render the request again.
    static const std::string bytes = request_bytes();
    char reply[64];
    for (auto _ : state) {
        int fd = stream_connect("private/bounce", BLOCKING, 0);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
            state.SkipWithError("raw request failed");
        // Reads until the child closes the connection, so an iteration covers the whole exchange
        // and not just the arrival of the reply.
        while (read(fd, reply, sizeof(reply)) > 0)
            ;
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_log_adhoc(benchmark::State &state) {
    // Called for its side effect of installing the log output that drops messages; no connection
    // is made here.
    service();
    sample &s = the_sample();
    for (auto _ : state)
        log_adhoc("4F2A1B3C", &s.stats, &s.rcpt, "mx.example.com[192.0.2.1]:25", &s.dsn, "bounced");
    state.SetItemsProcessed(state.iterations());
}

// The delays are passed as finished strings, so this baseline leaves out the time arithmetic and
// number formatting for them.
void BM_snprintf_line(benchmark::State &state) {
    sample &s = the_sample();
    char line[1024];
    for (auto _ : state) {
        int n = snprintf(line, sizeof(line),
                         "%s: to=<%s>, orig_to=<%s>, relay=%s, conn_use=%d, delay=%s, "
                         "delays=%s/%s/%s/%s, dsn=%s, status=%s (%s)",
                         "4F2A1B3C", s.rcpt.address, s.rcpt.orig_addr,
                         "mx.example.com[192.0.2.1]:25", s.stats.reuse_count + 1, "15", "1", "0.12",
                         "2", "12", s.dsn.status, "bounced", s.dsn.reason);
        benchmark::DoNotOptimize(n);
        // Makes the compiler treat the contents of line as used, so the formatting is not
        // optimized away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// The first two wait for the child, whose work does not show in this process's CPU time. The log
// benchmarks do their work in this process and keep the default clock.
BENCHMARK(BM_bounce_append)->UseRealTime();
BENCHMARK(BM_raw_request)->UseRealTime();
BENCHMARK(BM_log_adhoc);
BENCHMARK(BM_snprintf_line);

BENCHMARK_MAIN();
