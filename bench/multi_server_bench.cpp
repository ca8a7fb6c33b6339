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
const std::string request_line = "ping 0123456789abcdef0123456789abcdef0123456789abcdef\n";

[[noreturn]] void die(const char *what) {
    perror(what);
    exit(1);
}

int listen_at(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
        listen(fd, 128) < 0)
        die("listen");
    return fd;
}

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0)
        die("connect");
    return fd;
}

// The baseline: one process, one epoll set, each read written back.
[[noreturn]] void bare_echo(int listen_fd) {
    int ep = epoll_create1(0);
    epoll_event ev{.events = EPOLLIN, .data = {.fd = listen_fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    char buf[4096];
    for (;;) {
        epoll_event ready[100];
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
            if (len <= 0 || write(fd, buf, static_cast<size_t>(len)) != len) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

// The service under its skeleton, with the descriptors a master gives.
pid_t start_service(const std::string &program, const std::string &config, int listen_fd,
                    int status_child_end) {
    int flow[2];
    if (pipe(flow) < 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid > 0) {
        close(flow[0]);
        close(flow[1]);
        return pid;
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // Move everything clear of 3-6 first, then into place.
    int moved[4] = {fcntl(flow[0], F_DUPFD, 20), fcntl(flow[1], F_DUPFD, 20),
                    fcntl(status_child_end, F_DUPFD, 20), fcntl(listen_fd, F_DUPFD, 20)};
    for (int i = 0; i < 4; i++) {
        dup2(moved[i], 3 + i);
        close(moved[i]);
    }
    fcntl(3, F_SETFL, O_NONBLOCK);
    fcntl(4, F_SETFL, O_NONBLOCK);
    fcntl(6, F_SETFL, O_NONBLOCK);
    setenv("MAIL_CONFIG", config.c_str(), 1);
    setenv("GENERATION", "1", 1);
    execl(program.c_str(), "multi_echo", "-V", "-z", "-t", "unix", "-n", "echo", "-o",
          "max_use=1000000000", "-o", "max_idle=3600", static_cast<char *>(nullptr));
    die("exec");
}

struct run_result {
    double req_per_sec;
    double p50_us;
    double p99_us;
};

run_result drive(const std::string &path, int connections, int requests) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::vector<int> fds;
    for (int c = 0; c < connections; c++)
        fds.push_back(connect_to(path));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; c++) {
        threads.emplace_back([&, c] {
            int fd = fds[static_cast<size_t>(c)];
            auto &lat = latencies[static_cast<size_t>(c)];
            lat.reserve(static_cast<size_t>(requests));
            char buf[4096];
            while (!go.load())
                std::this_thread::yield();
            for (int r = 0; r < requests; r++) {
                auto start = steady::now();
                if (write(fd, request_line.data(), request_line.size()) !=
                    static_cast<ssize_t>(request_line.size()))
                    die("write");
                size_t got = 0;
                while (got < request_line.size()) {
                    ssize_t n = read(fd, buf, sizeof(buf));
                    if (n <= 0)
                        die("read");
                    got += static_cast<size_t>(n);
                }
                lat.push_back(
                    std::chrono::duration<double, std::micro>(steady::now() - start).count());
            }
        });
    }
    auto start = steady::now();
    go = 1;
    for (auto &t : threads)
        t.join();
    double wall = std::chrono::duration<double>(steady::now() - start).count();
    for (int fd : fds)
        close(fd);
    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    return {.req_per_sec = static_cast<double>(all.size()) / wall,
            .p50_us = all[all.size() / 2],
            .p99_us = all[all.size() * 99 / 100]};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    std::string program =
        argc > 1 ? argv[1] : (self.parent_path().parent_path() / "tools" / "multi_echo").string();
    int requests = argc > 2 ? atoi(argv[2]) : 20000;
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/multi-server-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    std::string top = tmpl;
    std::string config = top + "/config";
    std::string queue = top + "/queue";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(queue);
    FILE *fp = fopen((config + "/main.cf").c_str(), "w");
    fprintf(fp, "queue_directory = %s\ninet_protocols = ipv4\n", queue.c_str());
    fclose(fp);

    std::string bare_path = top + "/bare.sock";
    std::string skel_path = top + "/echo.sock";
    int bare_listen = listen_at(bare_path);
    int skel_listen = listen_at(skel_path);

    pid_t bare_pid = fork();
    if (bare_pid == 0)
        bare_echo(bare_listen);
    int status[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, status) < 0)
        die("socketpair");
    pid_t skel_pid = start_service(program, config, skel_listen, status[1]);
    close(status[1]);
    // The status notices must be read, or the service blocks on them.
    std::thread drain([fd = status[0]] {
        char buf[4096];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    });
    usleep(300000);
    if (waitpid(skel_pid, nullptr, WNOHANG) != 0) {
        fprintf(stderr, "%s did not start\n", program.c_str());
        return 1;
    }

    const int conn_counts[] = {1, 32};
    std::vector<run_result> results[2][2]; // [connections][bare, skeleton]
    for (int rep = 0; rep < repetitions; rep++) {
        for (int c = 0; c < 2; c++) {
            int per_conn = conn_counts[c] == 1 ? requests : requests / 8;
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
                   s == 0 ? "bare-epoll" : "multi", median(rate), median(p50), median(p99));
        }
        std::vector<double> ratio;
        for (int rep = 0; rep < repetitions; rep++)
            ratio.push_back(results[c][1][static_cast<size_t>(rep)].req_per_sec /
                            results[c][0][static_cast<size_t>(rep)].req_per_sec);
        printf("%-12d ratio multi/bare req/s: median %.3f (range %.3f-%.3f)\n", conn_counts[c],
               median(ratio), *std::min_element(ratio.begin(), ratio.end()),
               *std::max_element(ratio.begin(), ratio.end()));
    }

    kill(bare_pid, SIGTERM);
    kill(skel_pid, SIGTERM);
    waitpid(bare_pid, nullptr, 0);
    waitpid(skel_pid, nullptr, 0);
    close(status[0]);
    drain.join();
    std::filesystem::remove_all(top);
    return 0;
}
