// oschedd's choice of the next entry of a transport (round robin over
// destination queues, oldest entry first), draining the workload of
// select_workload.h (each delivery ends as soon as it was selected),
// against the bare round robin over std::deque.
//
//   build/release/bench/oschedd_select_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "oschedd.h"
#include "select_workload.h"

namespace {

using namespace select_workload;

void BM_oschedd_select(benchmark::State &state) {
    config();
    SCHEDD_TRANSPORT *t = schedd_transport_find("smtp");
    if (t == nullptr)
        t = schedd_transport_create("smtp");
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<SCHEDD_MESSAGE *> held;
        for (int m = 0; m < messages; m++) {
            SCHEDD_MESSAGE *msg = held_message("O" + std::to_string(m));
            for (int r = 0; r < per_message; r++) {
                SCHEDD_QUEUE *q = queue_of(t, m, r);
                SCHEDD_ENTRY *e = schedd_entry_create(q, msg);
                recipient_list_add(&e->rcpt_list, 100 + r, "", 0, "", "rcpt@example.test");
                schedd_recipient_count++;
            }
            held.push_back(msg);
        }
        drain(state, t, held);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}

void BM_deque_baseline(benchmark::State &state) {
    BM_deque_round_robin(state);
}

} // namespace

BENCHMARK(BM_oschedd_select)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deque_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
