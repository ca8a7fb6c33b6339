// multi_server_bench - request/reply rate of the multi-server skeleton
// (tests/services/multi_echo) against a bare epoll echo of the same bytes,
// on 1 and on 32 concurrent connections.
//
// usage: multi_server_bench [path-to-multi_echo [requests-per-connection]]
//
// The bench plays the master: it gives the service its listening socket on
// descriptor 6, a status channel on 5 (drained by a thread) and an empty
// message-flow pipe on 3 and 4. Five repetitions, interleaved; the report
// shows the median and range of requests per second and of the ratio, and
// the median p50/p99 latencies. Wall time over all processes.
#include "service_bench.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int repetitions = 5;
// The line is 54 bytes long with its newline: 5 for "ping ", 48 hex digits and the newline. Its
// size is also the length of the reply that the clients wait for.
const std::string request_line = "ping 0123456789abcdef0123456789abcdef0123456789abcdef\n";

// The baseline: one process, one epoll set, each read written back.
[[noreturn]] void bare_echo(int listen_fd) {
    int ep = epoll_create1(0);
    epoll_event ev{.events = EPOLLIN, .data = {.fd = listen_fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    char buf[4096];
    for (;;) {
        epoll_event ready[100];
        // On an error such as an interrupted wait n is -1, the loop over the events does nothing
        // and the wait starts again.
        int n = epoll_wait(ep, ready, 100, -1);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            if (fd == listen_fd) {
                int client = accept(listen_fd, nullptr, nullptr);
                if (client >= 0) {
                    epoll_event cev{.events = EPOLLIN, .data = {.fd = client}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
                }
                continue;
            }
            ssize_t len = read(fd, buf, sizeof(buf));
            // End of file, a read error and a short or failed write all end the connection. There
            // is no buffer for unsent bytes, so a reply has to go out in one write.
            if (len <= 0 || write(fd, buf, static_cast<size_t>(len)) != len) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

struct run_result {
    double req_per_sec;
    double p50_us;
    double p99_us;
};

// Runs one load: each connection has its own thread, which sends a request and waits for the reply
// before it sends the next. The rate therefore follows from the latency and the number of
// connections, with at most one request under way on each.
run_result drive(const std::string &path, int connections, int requests) {
    // The outer vector gets its full size here and does not grow later, so the references the
    // threads take into it stay valid. Each thread writes only its own element, which needs no
    // lock.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::vector<int> fds;
    for (int c = 0; c < connections; c++)
        fds.push_back(bench_connect_to(path));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; c++) {
        // The index is captured by value because the loop changes c while the threads are
        // starting.
        threads.emplace_back([&, c] {
            int fd = fds[static_cast<size_t>(c)];
            auto &lat = latencies[static_cast<size_t>(c)];
            // Room for all samples is taken before the start, so that no reallocation falls into
            // the measured run.
            lat.reserve(static_cast<size_t>(requests));
            // The threads hold here until go is set, so that connecting and starting threads are
            // not part of the load.
            while (!go.load())
                std::this_thread::yield();
            for (int r = 0; r < requests; r++) {
                auto start = steady::now();
                // main ignores SIGPIPE, so a server that has gone away shows up here as a failed
                // write instead of killing the bench.
                if (write(fd, request_line.data(), request_line.size()) !=
                    static_cast<ssize_t>(request_line.size()))
                    bench_die("write");
                bench_read_bytes(fd, request_line.size());
                lat.push_back(
                    std::chrono::duration<double, std::micro>(steady::now() - start).count());
            }
        });
    }
    double wall = bench_run_clients(go, threads);
    for (int fd : fds)
        close(fd);
    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    // The percentiles are picked by index from the sorted samples of all connections. With 32
    // connections of 2500 requests there are 80000 samples, and p50 is element 40000 and p99
    // element 79200.
    std::sort(all.begin(), all.end());
    return {.req_per_sec = static_cast<double>(all.size()) / wall,
            .p50_us = all[all.size() / 2],
            .p99_us = all[all.size() * 99 / 100]};
}

} // namespace

int main(int argc, char **argv) {
    std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    std::string program =
        argc > 1 ? argv[1] : (self.parent_path().parent_path() / "tools" / "multi_echo").string();
    int requests = argc > 2 ? atoi(argv[2]) : 20000;
    // Set before the fork, so that the bare echo inherits it and sees a write error when a client
    // has closed.
    signal(SIGPIPE, SIG_IGN);

    std::string top = bench_temp_dir("multi-server-bench");
    std::string config = bench_plain_config(top);

    std::string bare_path = top + "/bare.sock";
    std::string skel_path = top + "/echo.sock";
    // The socket is opened before the fork so that the child inherits it as its listening
    // descriptor.
    int bare_listen = bench_listen_at(bare_path);

    pid_t bare_pid = fork();
    // bare_echo does not return, so the child cannot run on into the parent's code.
    if (bare_pid == 0)
        bare_echo(bare_listen);
    bench_service skel(program, config, skel_path, "multi_echo");
    // Gives the service 300 ms to come up, or to fail, before it is checked.
    usleep(300000);
    if (!skel.running()) {
        fprintf(stderr, "%s did not start\n", program.c_str());
        kill(bare_pid, SIGTERM);
        return 1;
    }

    const int conn_counts[] = {1, 32};
    std::vector<run_result> results[2][2]; // [connections][bare, skeleton]
    for (int rep = 0; rep < repetitions; rep++) {
        for (int c = 0; c < 2; c++) {
            // A single connection sends the full count and each of the 32 an eighth of it: by
            // default 20000 requests against 32 * 2500 = 80000.
            int per_conn = conn_counts[c] == 1 ? requests : requests / 8;
            // The two servers are driven right after each other, and entry rep of both lists comes
            // from the same repetition. The ratios below pair them by that index.
            results[c][0].push_back(drive(bare_path, conn_counts[c], per_conn));
            results[c][1].push_back(drive(skel_path, conn_counts[c], per_conn));
        }
    }

    printf("%-12s %-10s %12s %10s %10s\n", "connections", "server", "req/s", "p50 us", "p99 us");
    for (int c = 0; c < 2; c++) {
        for (int s = 0; s < 2; s++) {
            std::vector<double> rate, p50, p99;
            for (auto &r : results[c][s]) {
                rate.push_back(r.req_per_sec);
                p50.push_back(r.p50_us);
                p99.push_back(r.p99_us);
            }
            printf("%-12d %-10s %12.0f %10.1f %10.1f\n", conn_counts[c],
                   s == 0 ? "bare-epoll" : "multi", bench_median(rate), bench_median(p50),
                   bench_median(p99));
        }
        std::vector<double> ratio;
        for (int rep = 0; rep < repetitions; rep++)
            ratio.push_back(results[c][1][static_cast<size_t>(rep)].req_per_sec /
                            results[c][0][static_cast<size_t>(rep)].req_per_sec);
        printf("%-12d ratio multi/bare req/s: median %.3f (range %.3f-%.3f)\n", conn_counts[c],
               bench_median(ratio), *std::min_element(ratio.begin(), ratio.end()),
               *std::max_element(ratio.begin(), ratio.end()));
    }

    // The bare echo loops forever, so it is ended by a signal and then reaped.
    kill(bare_pid, SIGTERM);
    waitpid(bare_pid, nullptr, 0);
    skel.stop();
    // The sockets and the configuration are in this directory, so it goes only after both servers
    // have been told to end.
    std::filesystem::remove_all(top);
    return 0;
}
