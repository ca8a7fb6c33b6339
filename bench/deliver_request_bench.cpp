// deliver_request_bench.cpp - the delivery request protocol.
//
// Delivery requests per second with 1 and 50 recipients: a connection to
// a forked agent that reads the request with deliver_request_read(),
// opens and share-locks the queue file, and answers with
// deliver_request_done(); wall time. The baseline writes the same lists
// with attr_print0() and reads them back with attr_scan0() on one socket
// pair in one process, no file.
//
//     .../bench/deliver_request_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "attr.h"
#include "bench_server.h"
#include "connect.h"
#include "deliver_request.h"
#include "deliver_request_send.h"
#include "htable.h"
#include "listen.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_queue.h"
#include "msg.h"
#include "mymalloc.h"
#include "rcpt_buf.h"
#include "rec_type.h"
#include "record.h"
#include "vstream.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares complete delivery requests to an agent process with a similar exchange of lists between
// two streams in one thread. In both, the agent side speaks first with a status list; the sender
// reads it, writes the request and one list per recipient, and then reads the final result.
// send_request() writes the request for both benchmarks, and scan_any() reads a list without
// knowing its attributes. The agent needs a queue file that exists before it starts, which
// bench_agent takes care of.
const char queue_id[] = "1A2B3C4D5E";

// An agent on private/agent, and one complete queue file in "active".
[[noreturn]] void serve_agent(int listen_fd);

// The server member is constructed before the body runs, so the process is already in the
// temporary directory when the queue file is created by its relative name. Its destructor kills
// the child and removes the directory.
class bench_agent {
public:
    bench_agent() : server({"private", "active"}) {
        // Set before the queue file is opened, and "active" is not among the hashed queue names.
        var_hash_queue_names = const_cast<char *>("deferred, defer");
        var_hash_queue_depth = 1;
        var_ipc_timeout = 3600;
        VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, queue_id, O_CREAT | O_RDWR, 0600);
        // A minimal file for the agent to open and lock. The recipients in the requests come from
        // recipients(), not from this record.
        rec_fputs(fp, REC_TYPE_RCPT, "a@example.com");
        rec_fputs(fp, REC_TYPE_END, "");
        vstream_fflush(fp);
        // The mode that marks the file as ready is set after the flush, once its records are
        // written.
        fchmod(vstream_fileno(fp), MAIL_QUEUE_STAT_READY);
        vstream_fclose(fp);
        // Started last, so the forked agent inherits the current directory and the parameters, and
        // finds the finished queue file.
        server.start("private/agent", serve_agent);
    }

private:
    bench_server server;
};

// Serves one connection at a time. When the request cannot be read, the stream is closed without a
// final status; the client's last scan_any() then fails and the benchmark reports an error.
[[noreturn]] void serve_agent(int listen_fd) {
    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            continue;
        VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
        DELIVER_REQUEST *request = deliver_request_read(fp);
        if (request != nullptr)
            deliver_request_done(fp, request, 0);
        vstream_fclose(fp);
    }
}

bench_agent &agent() {
    static bench_agent a;
    return a;
}

// RECIPIENT keeps plain pointers, so the names live in a static vector that is filled completely
// before the first pointer is taken and does not change afterwards; growing it later could leave
// those pointers dangling. Count must not exceed 50. Offsets go up by 40, so two recipients get
// 1000 and 1040.
std::vector<RECIPIENT> recipients(int count) {
    static std::vector<std::string> names;
    if (names.empty())
        for (int n = 0; n < 50; n++)
            names.push_back("user" + std::to_string(n) + "@example.com");
    std::vector<RECIPIENT> rcpts;
    for (int n = 0; n < count; n++) {
        RECIPIENT rcpt{};
        rcpt.offset = 1000 + n * 40;
        rcpt.dsn_orcpt = "";
        rcpt.orig_addr = names[n].c_str();
        rcpt.address = names[n].c_str();
        rcpts.push_back(rcpt);
    }
    return rcpts;
}

// The queue manager's request, as the queue managers write it.
void send_request(VSTREAM *fp, const std::vector<RECIPIENT> &rcpts) {
    MSG_STATS stats;
    msg_stats_init(&stats);
    msg_time_now(&stats.incoming_arrival);
    DELIVER_REQUEST request{};
    request.flags = 3;
    request.queue_name = const_cast<char *>("active");
    request.queue_id = request.log_ident = const_cast<char *>(queue_id);
    request.data_offset = 100;
    request.data_size = 1000;
    // The initializer leaves pointers null, so strings that have no value in this test are set to
    // the empty string.
    request.encoding = request.sasl_method = request.sasl_username = request.sasl_sender =
        request.dsn_envid = const_cast<char *>("");
    request.sender = const_cast<char *>("sender@example.com");
    request.msg_stats = stats;
    request.client_name = const_cast<char *>("localhost");
    request.client_addr = const_cast<char *>("127.0.0.1");
    request.client_port = const_cast<char *>("25");
    request.client_proto = const_cast<char *>("ESMTP");
    request.client_helo = const_cast<char *>("client.example");
    request.rewrite_context = const_cast<char *>("remote");
    // The recipient count announced here must match the number of lists that follow. With 50
    // recipients the receiver reads 51 lists, the common one first.
    deliver_request_send_common(fp, &request, "example.com", (int)rcpts.size(), false);
    for (const RECIPIENT &rcpt : rcpts)
        attr_print0(fp, ATTR_FLAG_NONE, SEND_ATTR_FUNC(rcpt_print, &rcpt), ATTR_TYPE_END);
    vstream_fflush(fp);
}

// Reads one list of any attributes; false on failure.
bool scan_any(VSTREAM *fp) {
    // The hash table accepts any attribute names, so one function can read all the list types
    // here. A list without attributes counts as failure, just like a read error. The received
    // values belong to the table and are freed with it.
    HTABLE *table = htable_create(30);
    bool ok = attr_scan0(fp, ATTR_FLAG_NONE, RECV_ATTR_HASH(table), ATTR_TYPE_END) > 0;
    htable_free(table, myfree);
    return ok;
}

void BM_deliver_request(benchmark::State &state) {
    agent();
    std::vector<RECIPIENT> rcpts = recipients((int)state.range(0));
    for (auto _ : state) {
        int fd = stream_connect("private/agent", BLOCKING, 0);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        VSTREAM *fp = vstream_fdopen(fd, O_RDWR);
        // The agent's opening list has to be read before the request is sent. A failure is
        // remembered in ok, so the stream is still closed before the loop is left.
        bool ok = scan_any(fp);
        send_request(fp, rcpts);
        ok = ok && scan_any(fp);
        vstream_fclose(fp);
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// One thread plays both ends, so nothing reads while a side is writing. What is sent in one turn
// therefore has to fit in the socket buffer, and each side must flush before the other reads, or
// the read would block forever.
void BM_attr_lists(benchmark::State &state) {
    std::vector<RECIPIENT> rcpts = recipients((int)state.range(0));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        abort();
    VSTREAM *sched = vstream_fdopen(fds[0], O_RDWR);
    VSTREAM *agent_end = vstream_fdopen(fds[1], O_RDWR);
    static const DSN empty = {.status = "",
                              .action = "",
                              .reason = "",
                              .dtype = "",
                              .dtext = "",
                              .mtype = "",
                              .mname = ""};
    for (auto _ : state) {
        attr_print0(agent_end, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, 0), ATTR_TYPE_END);
        vstream_fflush(agent_end);
        bool ok = scan_any(sched);
        send_request(sched, rcpts);
        ok = ok && scan_any(agent_end);
        // One more list per recipient, after the common list read above.
        for (size_t n = 0; n < rcpts.size(); n++)
            ok = ok && scan_any(agent_end);
        attr_print0(agent_end, ATTR_FLAG_NONE, SEND_ATTR_FUNC(dsn_print, &empty),
                    SEND_ATTR_INT(MAIL_ATTR_STATUS, 0), ATTR_TYPE_END);
        vstream_fflush(agent_end);
        ok = ok && scan_any(sched);
        if (!ok) {
            state.SkipWithError("lists failed");
            break;
        }
    }
    vstream_fclose(sched);
    vstream_fclose(agent_end);
    // An item is a whole request, whatever its number of recipients.
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_deliver_request)->Arg(1)->Arg(50)->UseRealTime();
BENCHMARK(BM_attr_lists)->Arg(1)->Arg(50)->UseRealTime();
BENCHMARK_MAIN();
