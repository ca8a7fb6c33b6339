// dict_proxy_bench - proxy table lookups over a local endpoint against
// maps_find() on the same table opened directly, from 1 and 8 client
// processes at once.
//
// The service is the real tablegate, started by the bench in the master's
// place (service_bench.h), serving a texthash table of 100000 keys that
// its proxy_read_maps approves. Every client is a process
// (a proxy table shares one connection per process). Each measurement is
// the wall time from a common start to the end of the last client; the
// kinds run interleaved, 5 rounds, and the report gives the proxy's rate
// as a ratio of the direct rate: median and range over the rounds.
//
// Run: dict_proxy_bench [rounds]
#include "dict.h"
#include "mail_dict.h"
#include "mail_params.h"
#include "maps.h"
#include "service_bench.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

constexpr int table_keys = 100000;
constexpr long proxy_lookups = 20000;    // per client and round
constexpr long direct_lookups = 2000000; // per client and round

std::string table_name;

std::string key_of(long i) {
    char buf[32];
    snprintf(buf, sizeof(buf), "user%06ld@example.com", (i * 7919) % table_keys);
    return buf;
}

void write_table(const std::string &path) {
    std::ofstream out(path);
    for (int i = 0; i < table_keys; i++)
        out << key_of(i) << " smtp:[relay" << i % 97 << ".example.com]\n";
    out.close();
    utimbuf old = {.actime = time(nullptr) - 60, .modtime = time(nullptr) - 60};
    utime(path.c_str(), &old);
}

enum class kind { direct, proxy };

// Lookups per second of `clients` processes, by wall time.
double run(kind k, int clients) {
    long per_client = k == kind::proxy ? proxy_lookups : direct_lookups;
    MAPS *maps = k == kind::direct ? maps_create("bench_maps", table_name.c_str(), 0) : nullptr;
    int go[2], ready[2];
    if (pipe(go) < 0 || pipe(ready) < 0)
        abort();
    std::vector<pid_t> pids;
    for (int c = 0; c < clients; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            MAPS *mine = maps;
            if (k == kind::proxy)
                mine = maps_create("bench_maps", ("proxy:" + table_name).c_str(), 0);
            std::vector<std::string> keys;
            for (long i = 0; i < 4096; i++)
                keys.push_back(key_of(i * 31 + c));
            char byte = 0;
            (void)!write(ready[1], &byte, 1);
            (void)!read(go[0], &byte, 1);
            for (long i = 0; i < per_client; i++)
                if (maps_find(mine, keys[static_cast<size_t>(i) & 4095].c_str(), 0) == nullptr)
                    _exit(2);
            _exit(0);
        }
        pids.push_back(pid);
    }
    char byte = 0;
    for (int c = 0; c < clients; c++)
        (void)!read(ready[0], &byte, 1);
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; c++)
        (void)!write(go[1], &byte, 1);
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "client failed\n");
            exit(1);
        }
    }
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        close(fd);
    if (maps != nullptr)
        maps_free(maps);
    return static_cast<double>(per_client) * clients / wall.count();
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("dict_proxy_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "private");
    std::filesystem::current_path(dir);
    var_queue_dir = const_cast<char *>(dir.c_str());
    var_tablegate_service = const_cast<char *>("tablegate");
    var_ipc_timeout = 3600;
    var_ipc_idle_limit = 100;
    var_ipc_ttl_limit = 1000;
    signal(SIGPIPE, SIG_IGN);
    mail_dict_init();
    table_name = "texthash:" + (dir / "table").string();
    write_table(dir / "table");
    std::filesystem::create_directories(dir / "config");
    std::ofstream((dir / "config" / "main.cf").string())
        << "queue_directory = " << dir.string() << "\ninet_protocols = ipv4\n"
        << "proxy_read_maps = proxy:" << table_name << "\n";
    std::filesystem::path build =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    bench_service server((build / "bin" / "tablegate").string(), (dir / "config").string(),
                         (dir / "private" / "tablegate").string(), "tablegate");

    for (int clients : {1, 8}) {
        std::vector<double> ratios, proxy_rates, direct_rates;
        for (int r = 0; r < rounds; r++) {
            double direct = run(kind::direct, clients);
            double proxy = run(kind::proxy, clients);
            direct_rates.push_back(direct);
            proxy_rates.push_back(proxy);
            ratios.push_back(proxy / direct);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        printf("%d client(s): proxy %.0f lookups/s, direct %.0f lookups/s (medians); "
               "proxy/direct %.5f (range %.5f..%.5f, %d rounds)\n",
               clients, median(proxy_rates), median(direct_rates), median(ratios), *lo, *hi,
               rounds);
    }
    server.stop();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
