// select_workload.h - the mail that the selection benchmarks drain: 20,000
// recipients in 200 messages over 1,000 destinations of one transport,
// each recipient an entry of its own, and the bare round robin over 1,000
// std::deque that pops the same entries, as the baseline.
#pragma once

#include "mail_conf.h"
#include "mymalloc.h"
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

// The timed part: every entry of the transport chosen and ended at once;
// then the held messages are let go (untimed).
inline void drain(benchmark::State &state, SCHEDD_TRANSPORT *t,
                  const std::vector<SCHEDD_MESSAGE *> &held) {
    state.ResumeTiming();
    int selected = 0;
    while (SCHEDD_ENTRY *e = schedd_entry_choose(t)) {
        schedd_entry_done(e, SCHEDD_QUEUE_BUSY);
        selected++;
    }
    state.PauseTiming();
    if (selected != entries)
        abort();
    for (SCHEDD_MESSAGE *msg : held) {
        msg->refcount--;
        schedd_message_free(msg);
    }
    state.ResumeTiming();
}

// A message of the workload, held so that it does not complete once
// drained.
inline SCHEDD_MESSAGE *held_message(const std::string &id) {
    SCHEDD_MESSAGE *msg = schedd_message_create("active", id.c_str(), 0);
    msg->sender = mystrdup("sender@example.test");
    msg->refcount++;
    return msg;
}

// The workload's destination queue of recipient r of message m.
inline SCHEDD_QUEUE *queue_of(SCHEDD_TRANSPORT *t, int m, int r) {
    std::string dest = destination_name(destination_of(m, r));
    SCHEDD_QUEUE *q = schedd_queue_find(t, dest.c_str());
    return q ? q : schedd_queue_create(t, dest.c_str(), dest.c_str());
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
