// dict_memcache_bench - memcache table lookups against a memcached of the
// bench's own on 127.0.0.1 (a hit; a miss answered by a dbm backup and
// stored back), against a raw "get" written and its reply read over a
// socket to the same server.
//
// Run: dict_memcache_bench --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true
#include "dict.h"
#include "dict_dbm.h"
#include "dict_memcache.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool dbm_linked = (dict_open_register(DICT_TYPE_DBM, dict_dbm_open), true);

constexpr char hit_key[] = "user@example.com";
constexpr char miss_key[] = "other@example.com";
constexpr char value[] = "smtp:[relay.example.com]";

std::string work_dir;
int server_port;
pid_t server_pid;

int connect_server() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(server_port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), len) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        abort();
    close(fd);
    return ntohs(sin.sin_port);
}

// Starts memcached and waits until it accepts connections.
bool start_server() {
    server_port = free_port();
    std::string port = std::to_string(server_port);
    if ((server_pid = fork()) == 0) {
        // The server goes with the bench, however the bench ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("memcached", "memcached", "-l", "127.0.0.1", "-p", port.c_str(), "-U", "0", "-u",
               "nobody", (char *)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200; i++) {
        int fd = connect_server();
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

// Sends one request and reads until the reply ends with "END\r\n" or,
// for other requests, one line.
bool exchange(int fd, const std::string &request, bool until_end) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return false;
    char buf[4096];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
        if (until_end ? got >= 5 && memcmp(buf + got - 5, "END\r\n", 5) == 0 : buf[got - 1] == '\n')
            return true;
    }
}

// A memcache table with a dbm backup that holds miss_key only.
DICT *table() {
    static DICT *dict = [] {
        std::string backup = work_dir + "/backup";
        DICT *db = dict_dbm_open(backup.c_str(), O_RDWR | O_CREAT, DICT_FLAG_TRY1NULL);
        db->update(db, miss_key, value);
        db->close(db);
        std::string def = work_dir + "/mc.cf";
        FILE *fp = fopen(def.c_str(), "w");
        fprintf(fp, "memcache = inet:127.0.0.1:%d\nbackup = dbm:%s\n", server_port, backup.c_str());
        fclose(fp);
        return dict_memcache_open(def.c_str(), O_RDWR, DICT_FLAG_REPLACE);
    }();
    return dict;
}

int raw_fd() {
    static int fd = connect_server();
    return fd;
}

void bm_memcache_hit(benchmark::State &state) {
    DICT *dict = table();
    dict->update(dict, hit_key, value);
    for (auto _ : state) {
        const char *result = dict->lookup(dict, hit_key);
        if (result == nullptr)
            state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(result);
    }
}

void bm_memcache_miss_to_backup(benchmark::State &state) {
    DICT *dict = table();
    std::string forget = std::string("delete ") + miss_key + "\r\n";
    for (auto _ : state) {
        state.PauseTiming();
        exchange(raw_fd(), forget, false);
        state.ResumeTiming();
        const char *result = dict->lookup(dict, miss_key);
        if (result == nullptr)
            state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(result);
    }
}

void bm_raw_get(benchmark::State &state) {
    DICT *dict = table();
    dict->update(dict, hit_key, value);
    std::string request = std::string("get ") + hit_key + "\r\n";
    for (auto _ : state)
        if (!exchange(raw_fd(), request, true))
            state.SkipWithError("raw get failed");
}

BENCHMARK(bm_memcache_hit);
BENCHMARK(bm_memcache_miss_to_backup);
BENCHMARK(bm_raw_get);

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/dict_memcache_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    work_dir = dir;
    if (!start_server()) {
        fprintf(stderr, "cannot start memcached\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(server_pid, SIGKILL);
    waitpid(server_pid, nullptr, 0);
    for (const char *f : {"/backup.dir", "/backup.pag", "/mc.cf"})
        unlink((work_dir + f).c_str());
    rmdir(dir);
    return 0;
}
