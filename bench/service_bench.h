// service_bench.h - playing the master for one service process in a
// benchmark: its listening socket on descriptor 6, a drained status
// channel on 5, an empty message-flow pipe on 3 and 4.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

[[noreturn]] inline void bench_die(const char *what) {
    perror(what);
    exit(1);
}

inline int bench_listen_at(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
        listen(fd, 128) < 0)
        bench_die("listen");
    return fd;
}

inline int bench_connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0)
        bench_die("connect");
    return fd;
}

// A new directory /tmp/<prefix>-XXXXXX; the caller removes it.
inline std::string bench_temp_dir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        bench_die("mkdtemp");
    return tmpl;
}

// Makes top/config with a main.cf whose queue directory is top/queue;
// returns the config directory.
inline std::string bench_plain_config(const std::string &top) {
    std::string config = top + "/config";
    std::string queue = top + "/queue";
    mkdir(config.c_str(), 0755);
    mkdir(queue.c_str(), 0755);
    FILE *fp = fopen((config + "/main.cf").c_str(), "w");
    if (fp == nullptr)
        bench_die("main.cf");
    fprintf(fp, "queue_directory = %s\ninet_protocols = ipv4\n", queue.c_str());
    fclose(fp);
    return config;
}

// Reads len bytes of replies from fd.
inline void bench_read_bytes(int fd, size_t len) {
    char buf[4096];
    for (size_t got = 0; got < len;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            bench_die("read");
        got += static_cast<size_t>(n);
    }
}

// Lets the client threads, waiting for go, run; the wall seconds until
// the last one ends.
inline double bench_run_clients(std::atomic<int> &go, std::vector<std::thread> &threads) {
    auto start = std::chrono::steady_clock::now();
    go = 1;
    for (auto &t : threads)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A service process under its skeleton (name is its service name), with
// the master's descriptors and any extra skeleton options (such as "-l"
// for a service of process limit 1); stop() ends it.
class bench_service {
public:
    bench_service(const std::string &program, const std::string &config, const std::string &path,
                  const char *name, const std::vector<std::string> &extra = {}) {
        int listen_fd = bench_listen_at(path);
        int status[2];
        int flow[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, status) < 0 || pipe(flow) < 0)
            bench_die("socketpair");
        pid = fork();
        if (pid < 0)
            bench_die("fork");
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            // Move everything clear of 3-6 first, then into place.
            int moved[4] = {fcntl(flow[0], F_DUPFD, 20), fcntl(flow[1], F_DUPFD, 20),
                            fcntl(status[1], F_DUPFD, 20), fcntl(listen_fd, F_DUPFD, 20)};
            for (int i = 0; i < 4; i++) {
                dup2(moved[i], 3 + i);
                close(moved[i]);
            }
            fcntl(3, F_SETFL, O_NONBLOCK);
            fcntl(4, F_SETFL, O_NONBLOCK);
            fcntl(6, F_SETFL, O_NONBLOCK);
            setenv("MAIL_CONFIG", config.c_str(), 1);
            setenv("GENERATION", "1", 1);
            std::vector<const char *> args = {
                name, "-V",           "-z", "-t", "unix", "-n", name, "-o", "max_use=1000000000",
                "-o", "max_idle=3600"};
            for (const std::string &word : extra)
                args.push_back(word.c_str());
            args.push_back(nullptr);
            execv(program.c_str(), const_cast<char *const *>(args.data()));
            bench_die("exec");
        }
        close(flow[0]);
        close(flow[1]);
        close(status[1]);
        close(listen_fd);
        status_fd = status[0];
        // The status notices must be read, or the service blocks on them.
        drain = std::thread([fd = status_fd] {
            char buf[4096];
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
        });
    }

    ~bench_service() {
        if (drain.joinable())
            stop();
    }

    bool running() const { return waitpid(pid, nullptr, WNOHANG) == 0; }

    void stop() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(status_fd);
        drain.join();
    }

private:
    pid_t pid = -1;
    int status_fd = -1;
    std::thread drain;
};
