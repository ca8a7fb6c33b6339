// anvil_bench - connect/disconnect pairs per second through the real
// counting service from 50 concurrent client connections, against the
// multi-server skeleton's echo (tests/services/multi_echo) of the same
// request bytes.
//
// usage: anvil_bench [pairs-per-connection]
//
// The bench plays the master for both services (service_bench.h). Each
// connection counts its own client address. Five repetitions, interleaved;
// the report gives the median and range of pairs per second and of the
// ratio anvil/echo. Wall time over all processes.
#include "service_bench.h"

#include <filesystem>

namespace {

constexpr int repetitions = 5;
constexpr int connections = 50;

std::string connect_request(int c) {
    return "request=connect\nident=smtp:192.0.2." + std::to_string(c) + "\n\n";
}

std::string disconnect_request(int c) {
    return "request=disconnect\nident=smtp:192.0.2." + std::to_string(c) + "\n\n";
}

void send_all(int fd, const std::string &data) {
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        bench_die("write");
}

// Reads one plain attribute list (up to its empty line).
void read_reply(int fd) {
    for (char prev = 0, ch;; prev = ch) {
        if (read(fd, &ch, 1) != 1)
            bench_die("read");
        if (ch == '\n' && prev == '\n')
            return;
    }
}

// Pairs per second; echo: the service returns the request bytes.
double drive(const std::string &path, int pairs, bool echo) {
    std::vector<int> fds;
    for (int c = 0; c < connections; c++)
        fds.push_back(bench_connect_to(path));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; c++) {
        threads.emplace_back([&, c] {
            int fd = fds[static_cast<size_t>(c)];
            std::string conn = connect_request(c);
            std::string disc = disconnect_request(c);
            while (!go.load())
                std::this_thread::yield();
            for (int p = 0; p < pairs; p++) {
                send_all(fd, conn);
                echo ? bench_read_bytes(fd, conn.size()) : read_reply(fd);
                send_all(fd, disc);
                echo ? bench_read_bytes(fd, disc.size()) : read_reply(fd);
            }
        });
    }
    double wall = bench_run_clients(go, threads);
    for (int fd : fds)
        close(fd);
    return static_cast<double>(pairs) * connections / wall;
}

} // namespace

int main(int argc, char **argv) {
    std::filesystem::path build =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    int pairs = argc > 1 ? atoi(argv[1]) : 400;
    signal(SIGPIPE, SIG_IGN);

    std::string top = bench_temp_dir("anvil-bench");
    std::string config = bench_plain_config(top);

    bench_service echo((build / "tools" / "multi_echo").string(), config, top + "/echo.sock",
                       "multi_echo");
    bench_service anvil((build / "bin" / "anvil").string(), config, top + "/anvil.sock", "anvil",
                        {"-l"});
    usleep(300000);
    if (!echo.running() || !anvil.running()) {
        fprintf(stderr, "a service did not start\n");
        return 1;
    }

    std::vector<double> echo_rates, anvil_rates, ratios;
    for (int rep = 0; rep < repetitions; rep++) {
        echo_rates.push_back(drive(top + "/echo.sock", pairs, true));
        anvil_rates.push_back(drive(top + "/anvil.sock", pairs, false));
        ratios.push_back(anvil_rates.back() / echo_rates.back());
    }
    printf("%d connections: anvil %.0f pairs/s, echo %.0f pairs/s (medians); anvil/echo median "
           "%.3f (range %.3f-%.3f, %d repetitions)\n",
           connections, bench_median(anvil_rates), bench_median(echo_rates), bench_median(ratios),
           *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), repetitions);
    echo.stop();
    anvil.stop();
    std::filesystem::remove_all(top);
    return 0;
}
