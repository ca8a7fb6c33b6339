// select_workload.h - the mail that the selection benchmarks drain: 20,000
// recipients in 200 messages over 1,000 destinations of one transport,
// each recipient an entry of its own, and the bare round robin over 1,000
// std::deque that pops the same entries, as the baseline.
#pragma once

#include "mail_conf.h"
#include "schedd.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace select_workload {

constexpr int messages = 200;
constexpr int per_message = 100;
constexpr int destinations = 1000;
constexpr int entries = messages * per_message;

// Recipient r of message m: a destination of its own within the message,
// twenty messages per destination.
inline int destination_of(int m, int r) {
    return (m * per_message + r * 7) % destinations;
}

inline std::string destination_name(int d) {
    return "d" + std::to_string(d) + ".example.test";
}

// An empty main.cf for the per-transport parameter look-ups, and what the
// shared parameter tables would set.
inline void config() {
    static bool done;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/select-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    std::string top = tmpl;
    FILE *cf = fopen((top + "/main.cf").c_str(), "w");
    fclose(cf);
    setenv("MAIL_CONFIG", top.c_str(), 1);
    mail_conf_read();
    static char empty[] = "", one[] = "1";
    var_defer_xports = var_def_filter_nexthop = empty;
    var_conc_pos_feedback = var_conc_neg_feedback = one;
    var_schedd_active_limit = var_schedd_rcpt_limit = 20000;
    var_init_dest_concurrency = 5;
    var_dest_con_limit = 20;
    var_dest_rcpt_limit = 50;
}

// Pops every entry round robin over the destinations that have any.
inline void BM_deque_round_robin(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::deque<int>> queues(destinations);
        for (int m = 0; m < messages; m++)
            for (int r = 0; r < per_message; r++)
                queues[destination_of(m, r)].push_back(m * per_message + r);
        state.ResumeTiming();
        long sum = 0;
        int left = entries;
        for (size_t d = 0; left > 0; d = (d + 1) % queues.size()) {
            if (queues[d].empty())
                continue;
            sum += queues[d].front();
            queues[d].pop_front();
            left--;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}

} // namespace select_workload
