// oschedd's choice of the next entry of a transport (round robin over
// destination queues, oldest entry first), draining the workload of
// select_workload.h (each delivery ends as soon as it was selected),
// against the bare round robin over std::deque.
//
//   build/release/bench/oschedd_select_bench --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true
#include "mail_queue.h"
#include "mymalloc.h"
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
            SCHEDD_MESSAGE *msg =
                schedd_message_create(MAIL_QUEUE_ACTIVE, ("O" + std::to_string(m)).c_str(), 0);
            msg->sender = mystrdup("sender@example.test");
            // Held, so that the drained message does not complete.
            msg->refcount++;
            for (int r = 0; r < per_message; r++) {
                std::string dest = destination_name(destination_of(m, r));
                SCHEDD_QUEUE *q = schedd_queue_find(t, dest.c_str());
                if (q == nullptr)
                    q = schedd_queue_create(t, dest.c_str(), dest.c_str());
                SCHEDD_ENTRY *e = schedd_entry_create(q, msg);
                recipient_list_add(&e->rcpt_list, 100 + r, "", 0, "", "rcpt@example.test");
                schedd_recipient_count++;
            }
            held.push_back(msg);
        }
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
    state.SetItemsProcessed(state.iterations() * entries);
}

void BM_deque_baseline(benchmark::State &state) {
    BM_deque_round_robin(state);
}

} // namespace

BENCHMARK(BM_oschedd_select)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deque_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
