// dict_tcp_bench - tcp table lookups on the kept connection to a lookup
// server in a thread of this process, against a raw write of the same
// request and read of the reply on a socket to that server.
//
// Run: dict_tcp_bench --benchmark_repetitions=5
//      --benchmark_enable_random_interleaving=true
#include "dict.h"
#include "dict_tcp.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char key[] = "user@example.com";
constexpr const char request[] = "get user@example.com\n";
constexpr const char reply[] = "200 smtp:%5Brelay.example.com%5D\n";

// Answers every request line of each connection with reply.
void converse(int fd) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == '\n' && write(fd, reply, sizeof(reply) - 1) < 0)
                break;
    }
    close(fd);
}

// The server's endpoint "127.0.0.1:port", started on first use.
const std::string &server_endpoint() {
    static std::string endpoint = [] {
        signal(SIGPIPE, SIG_IGN);
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(sock, reinterpret_cast<sockaddr *>(&sin), len) < 0 || listen(sock, 8) < 0 ||
            getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
            abort();
        std::thread([sock] {
            for (int fd; (fd = accept(sock, nullptr, nullptr)) >= 0;)
                std::thread(converse, fd).detach();
        }).detach();
        return "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    }();
    return endpoint;
}

void bm_tcp_table_lookup(benchmark::State &state) {
    static DICT *dict = dict_open(("tcp:" + server_endpoint()).c_str(), O_RDONLY, 0);
    for (auto _ : state) {
        const char *value = dict->lookup(dict, key);
        if (value == nullptr)
            state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(value);
    }
}

void bm_raw_socket_exchange(benchmark::State &state) {
    static int fd = [] {
        const std::string &endpoint = server_endpoint();
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port =
            htons(static_cast<uint16_t>(atoi(endpoint.c_str() + endpoint.find(':') + 1)));
        if (connect(sock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0)
            abort();
        return sock;
    }();
    char buf[4096];
    for (auto _ : state) {
        if (write(fd, request, sizeof(request) - 1) < 0)
            state.SkipWithError("write failed");
        // One reply per request, so the line fits one read.
        ssize_t got = 0;
        while (got == 0 || buf[got - 1] != '\n') {
            ssize_t n = read(fd, buf + got, sizeof(buf) - static_cast<size_t>(got));
            if (n <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += n;
        }
        benchmark::DoNotOptimize(buf);
    }
}

BENCHMARK(bm_tcp_table_lookup);
BENCHMARK(bm_raw_socket_exchange);

} // namespace

BENCHMARK_MAIN();
