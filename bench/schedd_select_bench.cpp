// schedd's choice of the next entry of a transport (jobs, peers,
// preemption), with delivery slot costs 5 and 1, draining the workload of
// select_workload.h (each delivery ends as soon as it was selected),
// against the bare round robin over std::deque. oschedd's is in
// oschedd_select_bench.cpp (the two programs cannot link together).
//
//   build/release/bench/schedd_select_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "schedd_job.h"
#include "select_workload.h"

namespace {

using namespace select_workload;

void BM_schedd_select(benchmark::State &state) {
    config();
    var_delivery_slot_cost = static_cast<int>(state.range(0));
    var_delivery_slot_loan = 3;
    var_delivery_slot_discount = 50;
    var_min_delivery_slots = 3;
    var_xport_rcpt_limit = 20000;
    var_stack_rcpt_limit = 1000;
    var_xport_refill_limit = 100;
    var_xport_refill_delay = 5;
    var_schedd_msg_rcpt_limit = 10;
    std::string name = "cost" + std::to_string(state.range(0));
    SCHEDD_TRANSPORT *t = schedd_transport_find(name.c_str());
    if (t == nullptr)
        t = schedd_transport_create(name.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<SCHEDD_MESSAGE *> held;
        for (int m = 0; m < messages; m++) {
            SCHEDD_MESSAGE *msg = held_message("S" + std::to_string(m));
            SCHEDD_JOB *job = schedd_job_obtain(msg, t);
            for (int r = 0; r < per_message; r++) {
                SCHEDD_QUEUE *q = queue_of(t, m, r);
                SCHEDD_ENTRY *e = schedd_entry_create(schedd_peer_obtain(job, q), msg);
                recipient_list_add(&e->rcpt_list, 100 + r, "", 0, "", "rcpt@example.test");
                job->rcpt_count++;
                msg->rcpt_count++;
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

BENCHMARK(BM_schedd_select)->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deque_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
