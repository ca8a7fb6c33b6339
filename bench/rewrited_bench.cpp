// rewrited_bench - rewrite and resolve requests per second through the
// rewriting service, against the multi-server echo (tests/services
// multi_echo) answering requests of the same size, on 1 and on 32
// concurrent connections; and resolves per second with a 100k-entry
// texthash transport table over 1k domains against none.
//
// usage: rewrited_bench [requests-per-connection]
//
// The bench plays the master for each service (service_bench.h). Five
// repetitions, interleaved; the report shows medians and ranges of the
// ratios. Wall time over all processes.
#include "service_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <signal.h>

namespace {

constexpr int repetitions = 5;

std::string nul_list(std::initializer_list<std::pair<const char *, const char *>> attrs) {
    std::string out;
    for (auto &[name, value] : attrs) {
        out.append(name).push_back('\0');
        out.append(value).push_back('\0');
    }
    out.push_back('\0');
    return out;
}

// The bytes of one reply to request on path (replies to the same request
// have the same length).
size_t reply_length(const std::string &path, const std::string &request) {
    int fd = bench_connect_to(path);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        bench_die("write");
    // The reply ends with an empty name after the last value: two NULs
    // in a row (no value here is empty), or for the echo its newline.
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            bench_die("read");
        got.append(buf, static_cast<size_t>(n));
        if (got.back() == '\n' || (got.size() >= 2 && got.ends_with(std::string(2, '\0'))))
            break;
    }
    close(fd);
    std::replace(got.begin(), got.end(), '\0', '|');
    fprintf(stderr, "%s: %s\n", path.c_str(), got.c_str());
    return got.size();
}

double drive(const std::string &path, const std::string &request, size_t reply_len, int connections,
             int requests) {
    std::vector<int> fds;
    for (int c = 0; c < connections; c++)
        fds.push_back(bench_connect_to(path));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; c++) {
        threads.emplace_back([&, fd = fds[static_cast<size_t>(c)]] {
            while (!go.load())
                std::this_thread::yield();
            for (int r = 0; r < requests; r++) {
                if (write(fd, request.data(), request.size()) !=
                    static_cast<ssize_t>(request.size()))
                    bench_die("write");
                bench_read_bytes(fd, reply_len);
            }
        });
    }
    double wall = bench_run_clients(go, threads);
    for (int fd : fds)
        close(fd);
    return static_cast<double>(connections) * requests / wall;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr || fputs(text.c_str(), fp) < 0 || fclose(fp) != 0)
        bench_die(path.c_str());
}

std::string make_config(const std::string &top, const char *name, const std::string &extra) {
    std::string config = top + "/" + name;
    std::filesystem::create_directories(config);
    write_file(config + "/main.cf", "queue_directory = " + top + "/queue\n" +
                                        "inet_protocols = ipv4\ninet_interfaces = loopback-only\n"
                                        "myhostname = mx.example.com\n" +
                                        extra);
    return config;
}

struct workload {
    workload(const char *l, std::string p, std::string r)
        : label(l), path(std::move(p)), request(std::move(r)) {}

    const char *label;
    std::string path;
    std::string request;
    size_t reply_len = 0;
    std::vector<double> rate[2]; // per connection count
};

} // namespace

int main(int argc, char **argv) {
    std::filesystem::path bin = std::filesystem::canonical("/proc/self/exe").parent_path();
    std::string echo_program = (bin.parent_path() / "tools" / "multi_echo").string();
    std::string rewrited_program = (bin.parent_path() / "bin" / "rewrited").string();
    int requests = argc > 1 ? atoi(argv[1]) : 20000;
    signal(SIGPIPE, SIG_IGN);

    std::string top = bench_temp_dir("rewrited-bench");
    std::filesystem::create_directories(top + "/queue");

    // 1k domains of 99 addresses and one domain entry each.
    std::string table;
    for (int d = 0; d < 1000; d++) {
        for (int u = 0; u < 99; u++)
            table += "u" + std::to_string(u) + "@d" + std::to_string(d) + ".example smtp:[h" +
                     std::to_string(d) + "]\n";
        table += "d" + std::to_string(d) + ".example relay:[h" + std::to_string(d) + "]\n";
    }
    write_file(top + "/transport", table);
    // Dated back so that the table is read without waiting for it to settle.
    std::filesystem::last_write_time(
        top + "/transport", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

    std::string plain = make_config(top, "plain", "");
    std::string tabled =
        make_config(top, "tabled", "transport_maps = texthash:" + top + "/transport\n");
    bench_service echo(echo_program, plain, top + "/echo.sock", "multi_echo");
    bench_service rw(rewrited_program, plain, top + "/rw.sock", "rewrited");
    bench_service rwt(rewrited_program, tabled, top + "/rwt.sock", "rewrited");
    usleep(500000);
    for (const bench_service *s : {&echo, &rw, &rwt})
        if (!s->running()) {
            fprintf(stderr, "a service did not start\n");
            return 1;
        }

    const char *addr = "nobody@d500.example";
    std::string resolve =
        nul_list({{"request", "resolve"}, {"sender", "s@x.example"}, {"address", addr}});
    std::string rewrite = nul_list({{"request", "rewrite"}, {"rule", "local"}, {"address", addr}});
    std::vector<workload> loads = {
        {"echo", top + "/echo.sock", resolve + "\n"},
        {"rewrite", top + "/rw.sock", rewrite},
        {"resolve", top + "/rw.sock", resolve},
        {"resolve+100k", top + "/rwt.sock", resolve},
        {"rewrite-echo", top + "/echo.sock", rewrite + "\n"},
    };
    for (auto &w : loads)
        w.reply_len = reply_length(w.path, w.request);

    const int conn_counts[] = {1, 32};
    for (int rep = 0; rep < repetitions; rep++)
        for (int c = 0; c < 2; c++)
            for (auto &w : loads)
                w.rate[c].push_back(drive(w.path, w.request, w.reply_len, conn_counts[c],
                                          conn_counts[c] == 1 ? requests : requests / 8));

    auto ratio = [&](int c, const workload &a, const workload &b) {
        std::vector<double> r;
        for (int rep = 0; rep < repetitions; rep++)
            r.push_back(a.rate[c][static_cast<size_t>(rep)] / b.rate[c][static_cast<size_t>(rep)]);
        printf("%-12d %-28s median %.3f (range %.3f-%.3f)\n", conn_counts[c],
               (std::string(a.label) + "/" + b.label).c_str(), bench_median(r),
               *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    };
    printf("%-12s %-14s %12s\n", "connections", "workload", "req/s");
    for (int c = 0; c < 2; c++)
        for (auto &w : loads)
            printf("%-12d %-14s %12.0f\n", conn_counts[c], w.label, bench_median(w.rate[c]));
    for (int c = 0; c < 2; c++) {
        ratio(c, loads[1], loads[4]);
        ratio(c, loads[2], loads[0]);
        ratio(c, loads[3], loads[2]);
    }

    echo.stop();
    rw.stop();
    rwt.stop();
    std::filesystem::remove_all(top);
    return 0;
}
