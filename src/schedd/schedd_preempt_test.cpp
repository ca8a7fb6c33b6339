// Simulation of one transport's scheduling with preemption: messages and
// their entries are built as recipient assignment builds them, a settable
// clock drives the queue times, and N agent slots each take the next
// entry when free and finish it after a few ticks. Each slot is an agent
// connection: the queue manager sends its request and reads the reply
// that the slot writes, as with a real agent. After every step an
// independent checker looks at the whole in-memory state.
#include "attr.h"
#include "dsn.h"
#include "events.h"
#include "fake_clock.h"
#include "htable.h"
#include "log_capture.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mymalloc.h"
#include "schedd_job.h"
#include "schedd_model_test.h"
#include "schedd_queue_files.h"
#include "temp_queue_tree.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int MESSAGE_MINIMUM = 10;

// Every job of the transport, retired ones included.
std::vector<SCHEDD_JOB *> all_jobs(SCHEDD_TRANSPORT *t) {
    std::vector<SCHEDD_JOB *> jobs;
    HTABLE_INFO **list = htable_list(t->job_byname);
    for (HTABLE_INFO **ht = list; *ht; ++ht)
        jobs.push_back(static_cast<SCHEDD_JOB *>((*ht)->value));
    myfree(list);
    return jobs;
}

// The scheduling state as the rules say it must be, checked from the
// outside: recipient slots are neither made nor lost, the stack is a
// forest hanging off the job list, the cursor points into the list.
void check_invariants(SCHEDD_TRANSPORT *t, int pool_total) {
    std::vector<SCHEDD_JOB *> jobs = all_jobs(t);
    int held = 0;
    std::set<SCHEDD_MESSAGE *> messages;
    for (SCHEDD_JOB *job : jobs) {
        held += job->rcpt_limit;
        messages.insert(job->message);
    }
    ASSERT_EQ(t->rcpt_unused + held, pool_total);
    ASSERT_GE(t->rcpt_unused, -t->rcpt_per_stack);
    // A message's slots are those of its jobs on every transport.
    for (SCHEDD_MESSAGE *message : messages) {
        int sum = 0;
        for (SCHEDD_JOB *job = message->job_list.next; job; job = job->message_peers.next)
            sum += job->rcpt_limit;
        ASSERT_EQ(message->rcpt_limit, sum + MESSAGE_MINIMUM) << message->queue_id;
    }

    std::set<SCHEDD_JOB *> listed;
    for (SCHEDD_JOB *job = t->job_list.next; job; job = job->transport_peers.next)
        listed.insert(job);
    std::set<SCHEDD_JOB *> timed;
    time_t last = 0;
    for (SCHEDD_JOB *job = t->job_bytime.next; job; job = job->time_peers.next) {
        ASSERT_GE(job->message->queued_time, last);
        last = job->message->queued_time;
        timed.insert(job);
    }
    ASSERT_EQ(listed, timed);
    ASSERT_TRUE(t->job_current == nullptr || listed.count(t->job_current));
    ASSERT_TRUE(t->job_next_unread == nullptr || listed.count(t->job_next_unread));

    for (SCHEDD_JOB *job : jobs) {
        if (!listed.count(job)) {
            ASSERT_EQ(job->stack_level, -1) << job->message->queue_id;
            ASSERT_EQ(job->stack_parent, nullptr);
            ASSERT_EQ(job->stack_children.next, nullptr);
            continue;
        }
        ASSERT_GE(job->stack_level, 0);
        if (SCHEDD_JOB *parent = job->stack_parent) {
            ASSERT_TRUE(listed.count(parent));
            ASSERT_GT(job->stack_level, parent->stack_level);
            bool found = false;
            for (SCHEDD_JOB *c = parent->stack_children.next; c; c = c->stack_siblings.next)
                found |= c == job;
            ASSERT_TRUE(found) << job->message->queue_id << " missing from its parent's stack";
        }
        // An orphan (no parent, level > 0) keeps its level until popped.
        for (SCHEDD_JOB *c = job->stack_children.next; c; c = c->stack_siblings.next)
            ASSERT_EQ(c->stack_parent, job);
    }
}

class ScheddPreempt : public ::testing::Test {
protected:
    temp_queue_tree tree;
    SCHEDD_TRANSPORT *t = nullptr;
    int pool_total = 0;
    std::vector<std::string> ledger; // queue ids in selection order
    int replies = 0;                 // deliveries ended

    // An agent connection in delivery: the agent's end, the entry that
    // the queue manager sent, and the ticks until the reply.
    struct Slot {
        VSTREAM *agent = nullptr;
        SCHEDD_ENTRY *entry = nullptr;
        int ticks = 0;
    };

    std::vector<Slot> slots;

    void SetUp() override {
        var_dest_con_limit = 20;
        var_init_dest_concurrency = 20;
        var_dest_rcpt_limit = 1;
        var_xport_rcpt_limit = 20000;
        var_stack_rcpt_limit = 1000;
        var_xport_refill_limit = 100;
        var_xport_refill_delay = 5;
        var_delivery_slot_cost = 5;
        var_delivery_slot_loan = 3;
        var_delivery_slot_discount = 50;
        var_min_delivery_slots = 3;
        var_dest_rate_delay = 0;
        var_schedd_rcpt_limit = 20000;
        var_schedd_active_limit = 20000;
        var_schedd_msg_rcpt_limit = MESSAGE_MINIMUM;
        var_transport_retry_time = 60;
        var_conc_pos_feedback = const_cast<char *>("1");
        var_conc_neg_feedback = const_cast<char *>("1");
        var_daemon_timeout = 3600;
        static char empty[] = "";
        var_defer_xports = var_def_filter_nexthop = var_rcpt_delim = empty;
        schedd_now = fake_clock_now;
        log_capture_start();
        std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (char &c : name)
            if (c == '/')
                c = '_';
        t = schedd_transport_create(name.c_str());
        pool_total = t->rcpt_unused;
    }

    void TearDown() override {
        // Drain whatever is left so that every message is freed.
        for (int i = 0; i < 100000 && (t->job_list.next || busy()); ++i)
            step();
        check_invariants(t, pool_total);
        EXPECT_EQ(t->job_list.next, nullptr);
        schedd_now = saved_clock;
    }

    time_t (*saved_clock)(void) = schedd_now;

    // count one-recipient entries for message m at destination dest.
    void entries(SCHEDD_MESSAGE *m, const char *dest, int count) {
        SCHEDD_QUEUE *q = schedd_model_queue(t, dest);
        for (int i = 0; i < count; ++i)
            schedd_model_entry(m, q, (std::to_string(i) + "@" + dest).c_str());
        check_invariants(t, pool_total);
    }

    SCHEDD_MESSAGE *new_message(const char *id, const char *dest, int count) {
        SCHEDD_MESSAGE *m = schedd_model_message(id);
        entries(m, dest, count);
        return m;
    }

    bool busy() const {
        for (const Slot &s : slots)
            if (s.entry)
                return true;
        return false;
    }

    // The entry in delivery over the queue manager's end of a connection.
    SCHEDD_ENTRY *entry_on(VSTREAM *stream) const {
        for (SCHEDD_QUEUE *q = t->queue_list.next; q; q = q->peers.next)
            for (SCHEDD_ENTRY *e = q->busy.next; e; e = e->queue_peers.next)
                if (e->stream == stream)
                    return e;
        return nullptr;
    }

    // A new agent connection, ready: the queue manager sends it the next
    // entry, or closes it when there is none.
    void connect(Slot &s, int ticks) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        s.agent = vstream_fdopen(fds[1], O_RDWR);
        attr_print0(s.agent, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_STATUS, 0), ATTR_TYPE_END);
        ASSERT_EQ(vstream_fflush(s.agent), 0);
        VSTREAM *mine = vstream_fdopen(fds[0], O_RDWR);
        schedd_deliver(t, mine);
        s.entry = entry_on(mine);
        if (s.entry == nullptr) {
            vstream_fclose(s.agent);
            s.agent = nullptr;
            return;
        }
        s.ticks = ticks;
    }

    // The agent's reply, read and judged by the queue manager: status 0
    // with an empty reason for a delivery, or a status with the
    // destination's problem.
    void reply(Slot &s, int status = 0, const char *dsn_status = "", const char *reason = "") {
        DSN dsn = {dsn_status, "", reason, "", "", "", ""};
        attr_print0(s.agent, ATTR_FLAG_NONE, SEND_ATTR_FUNC(dsn_print, &dsn),
                    SEND_ATTR_INT(MAIL_ATTR_STATUS, status), ATTR_TYPE_END);
        ASSERT_EQ(vstream_fflush(s.agent), 0);
        int in_flight = schedd_deliver_concurrency;
        for (int i = 0; i < 100 && schedd_deliver_concurrency == in_flight; ++i)
            event_loop(1);
        ASSERT_EQ(schedd_deliver_concurrency, in_flight - 1) << "reply not taken";
        vstream_fclose(s.agent);
        s = Slot();
        replies++;
    }

    // One tick: finished deliveries end, then free slots take entries.
    void step(int ticks_per_delivery = 2) {
        for (Slot &s : slots) {
            if (s.entry && --s.ticks == 0) {
                reply(s);
                check_invariants(t, pool_total);
            }
        }
        for (Slot &s : slots) {
            if (s.entry)
                continue;
            connect(s, ticks_per_delivery);
            SCHEDD_ENTRY *e = s.entry;
            if (e == nullptr)
                break;
            ASSERT_FALSE(SCHEDD_JOB_IS_BLOCKER(e->peer->job)) << "selected a blocker";
            ledger.push_back(e->message->queue_id);
            check_invariants(t, pool_total);
        }
    }

    void run_until_idle() {
        for (int i = 0; i < 100000 && (t->job_list.next || busy()); ++i)
            step();
    }

    // Steps until message id got a delivery, at most limit steps.
    void run_until_selected(const std::string &id, int limit = 200) {
        for (int i = 0; i < limit && (ledger.empty() || ledger.back() != id); ++i)
            step();
    }

    // Behind a list: TWO with two recipients 1 s after it, ONE with one
    // 5 s after it; the clock 1 s on. Slots give no loan, so a candidate
    // needing n deliveries waits until the list saved 5n slots.
    void list_two_and_one() {
        t->slot_loan = 0;
        t->slot_loan_factor = 100;
        slots.resize(1);
        new_message("BIG", "list.test", 1000);
        fake_clock_advance(1);
        new_message("TWO", "two.test", 2);
        fake_clock_advance(4);
        new_message("ONE", "one.test", 1);
        fake_clock_advance(1);
    }

    // A message of count recipients read from its queue file as
    // admission reads it; a content filter names the transport, so that
    // each recipient's domain is its destination without a resolver.
    SCHEDD_MESSAGE *file_message(const char *id, int count) {
        write_queue_file(id, envelope(count, {{REC_TYPE_FILT, std::string(t->name) + ":"}}));
        SCHEDD_MESSAGE *m = schedd_message_alloc(MAIL_QUEUE_ACTIVE, id, 0, 0);
        EXPECT_TRUE(m != nullptr && m != SCHEDD_MESSAGE_LOCKED && m != SCHEDD_MESSAGE_RETRY);
        check_invariants(t, pool_total);
        return m;
    }

    // Ends every entry waiting at the retry transport, where the entries
    // of dead destinations went.
    static void finish_retry() {
        SCHEDD_TRANSPORT *retry = schedd_transport_find(SCHEDD_RETRY_TRANSPORT);
        if (retry == nullptr)
            return;
        SCHEDD_QUEUE *next;
        for (SCHEDD_QUEUE *q = retry->queue_list.next; q; q = next) {
            next = q->peers.next;
            while (q->todo_refcount > 1)
                schedd_entry_done(q->todo.next, SCHEDD_QUEUE_TODO);
            if (q->todo.next)
                schedd_entry_done(q->todo.next, SCHEDD_QUEUE_TODO); // removes q
        }
    }

    // The slot whose delivery is for message id.
    Slot &slot_of(const std::string &id) {
        for (Slot &s : slots)
            if (s.entry && id == s.entry->message->queue_id)
                return s;
        ADD_FAILURE() << "no delivery for " << id;
        return slots.front();
    }

    // Position (from 1) of the first selection of queue id, 0 for none.
    size_t position(const std::string &id) const {
        for (size_t i = 0; i < ledger.size(); ++i)
            if (ledger[i] == id)
                return i + 1;
        return 0;
    }
};

struct SlotRule {
    int cost, loan, discount, min_slots;
    size_t small_at; // where the small message's one delivery lands
};

class ScheddPreemptRule : public ScheddPreempt, public ::testing::WithParamInterface<SlotRule> {};

// A 1000-recipient list and then one recipient elsewhere, with 4 agents
// for a window of 20: the rule decides where the small message goes.
TEST_P(ScheddPreemptRule, small_message_behind_a_mailing_list) {
    const SlotRule rule = GetParam();
    t->slot_cost = rule.cost;
    t->slot_loan = rule.loan;
    t->slot_loan_factor = 100 - rule.discount;
    t->min_slots = rule.min_slots;
    slots.resize(4);

    new_message("BIG", "list.test", 1000);
    fake_clock_advance(1);
    new_message("SMALL", "other.test", 1);
    run_until_idle();

    ASSERT_EQ(ledger.size(), 1001u);
    EXPECT_EQ(position("SMALL"), rule.small_at);
}

INSTANTIATE_TEST_SUITE_P(Rules, ScheddPreemptRule,
                         ::testing::Values(SlotRule{5, 3, 50, 3, 2}, // defaults: after one delivery
                                           SlotRule{1, 3, 50, 3, 1001}, // cost 1: arrival order
                                           SlotRule{0, 3, 50, 3, 1001}, // cost 0: arrival order
                                           SlotRule{5, 0, 0, 3, 6}, // no loan: 5 slots saved first
                                           SlotRule{2, 0, 0, 3, 3}, // cheaper slots: 2 saved first
                                           SlotRule{5, 3, 50, 300,
                                                    1001})); // the list is too small to preempt

TEST_F(ScheddPreempt, list_resumes_after_the_preemptor) {
    slots.resize(4);
    new_message("BIG", "list.test", 1000);
    fake_clock_advance(1);
    new_message("SMALL", "other.test", 1);
    step();
    ASSERT_EQ(ledger, (std::vector<std::string>{"BIG", "SMALL", "BIG", "BIG"}));
    // The small job retired and popped: the list is current and alone again.
    EXPECT_EQ(t->job_current->message->queue_id, std::string("BIG"));
    EXPECT_EQ(t->job_current->stack_children.next, nullptr);
    // It used what it was expected to: the slots it cost stay spent.
    EXPECT_EQ(t->job_current->slots_available, 3 - 1 * t->slot_cost);
}

TEST_F(ScheddPreempt, preemptor_is_preempted_in_turn) {
    // A generous loan, so that a 10-delivery job may preempt at once.
    t->slot_loan = 10;
    t->min_slots = 1;
    slots.resize(1);
    SCHEDD_MESSAGE *big = new_message("BIG", "list.test", 1000);
    fake_clock_advance(1);
    SCHEDD_MESSAGE *mid = new_message("MID", "mid.test", 10);
    step(); // BIG
    step(); // MID preempts BIG
    step();
    ASSERT_EQ(ledger, (std::vector<std::string>{"BIG", "MID"}));
    SCHEDD_JOB *mid_job = mid->job_list.next;
    SCHEDD_JOB *big_job = big->job_list.next;
    ASSERT_EQ(mid_job->stack_level, 1);
    ASSERT_EQ(mid_job->stack_parent, big_job);

    fake_clock_advance(1);
    SCHEDD_MESSAGE *small = new_message("SMALL", "other.test", 2);
    // One of the small message's entries finishes without delivery: the
    // preemptor will have used one slot less than it was charged for.
    step();
    step();
    ASSERT_EQ(ledger.back(), "SMALL");
    SCHEDD_JOB *small_job = small->job_list.next;
    ASSERT_EQ(small_job->stack_level, 2);
    ASSERT_EQ(small_job->stack_parent, mid_job);
    int mid_before = mid_job->slots_available;
    schedd_entry_done(small_job->peer_list.next->entry_list.next, SCHEDD_QUEUE_TODO);
    check_invariants(t, pool_total);
    step();
    step(); // the small message is done: a refund of one unused slot,
            // then a delivery for the preemptor below
    EXPECT_EQ(mid_job->slots_available, mid_before + t->slot_cost + 1);
    EXPECT_EQ(mid_job->stack_level, 1);
    EXPECT_EQ(position("SMALL"), 3u);
}

TEST_F(ScheddPreempt, pop_charges_deliveries_beyond_the_estimate) {
    slots.resize(1);
    SCHEDD_MESSAGE *big = new_message("BIG", "list.test", 1000);
    fake_clock_advance(1);
    SCHEDD_MESSAGE *small = new_message("SMALL", "other.test", 1);
    // Recipients still in the file keep it on the stack; no batch is due.
    small->rcpt_offset = 1;
    small->refill_time = fake_clock_value();
    t->refill_limit = 1000000;
    t->refill_delay = 1000000;
    run_until_selected("SMALL");
    ASSERT_EQ(ledger.size(), 2u); // preempted on the estimate of 1
    SCHEDD_JOB *big_job = big->job_list.next;
    ASSERT_EQ(small->job_list.next->stack_parent, big_job);
    // The next batch brings two more recipients while it runs.
    entries(small, "other.test", 2);
    small->rcpt_offset = 0;
    int before = big_job->slots_available;
    step();
    step();
    step();
    step();
    ASSERT_EQ(std::count(ledger.begin(), ledger.end(), "SMALL"), 3);
    // Two deliveries beyond the estimate are charged when it is popped.
    EXPECT_EQ(big_job->slots_available, before - 2 * t->slot_cost);
    EXPECT_EQ(big_job->stack_children.next, nullptr);
}

TEST_F(ScheddPreempt, candidate_waited_longest_per_delivery) {
    list_two_and_one();
    // Now TWO scores 6/2 = 3 and ONE 2/1 = 2: TWO is the candidate, and
    // within this second the answer is cached.
    for (int i = 0; i < 24 && ledger.size() < 12; ++i)
        step();
    EXPECT_EQ(position("TWO"), 11u); // after 10 saved slots
    EXPECT_EQ(ledger[11], "TWO");
    EXPECT_EQ(position("ONE"), 0u);
}

TEST_F(ScheddPreempt, candidate_cache_lapses_with_the_second) {
    list_two_and_one();
    step();
    step();
    step(); // the second selection caches TWO for this second
    // Three seconds on, ONE scores 5/1 against TWO's 9/2.
    fake_clock_advance(3);
    for (int i = 0; i < 24 && ledger.size() < 12; ++i)
        step();
    EXPECT_EQ(position("ONE"), 6u); // after 5 saved slots
}

TEST_F(ScheddPreempt, candidate_ties_go_to_the_first) {
    slots.resize(1);
    new_message("BIG", "list.test", 1000);
    fake_clock_advance(1);
    new_message("FIRST", "first.test", 1);
    new_message("SECOND", "second.test", 1);
    step();
    step();
    step();
    ASSERT_EQ(ledger, (std::vector<std::string>{"BIG", "FIRST"}));
}

TEST_F(ScheddPreempt, preemptor_gets_extra_recipient_slots_from_the_pool) {
    // No spare slots to begin with: whatever the preemptors get is a loan.
    t->rcpt_unused = pool_total = 0;
    slots.resize(1);
    new_message("BIG", "list.test", 1000);
    t->refill_limit = 1000000;
    t->refill_delay = 1000000;

    // Each preemptor still has recipients in its file: it gets
    // (rcpt_per_stack + pool + 1) / 2 slots, the pool going negative but
    // never below -rcpt_per_stack.
    bool went_negative = false;
    for (int round = 0; round < 4; ++round) {
        fake_clock_advance(1);
        std::string id = "S" + std::to_string(round);
        SCHEDD_MESSAGE *m = new_message(id.c_str(), "other.test", 1);
        m->rcpt_offset = 1;
        m->refill_time = fake_clock_value();
        int limit_before = m->rcpt_limit;
        run_until_selected(id);
        ASSERT_EQ(ledger.back(), id);
        int extra = m->rcpt_limit - limit_before;
        int pool_at_preemption = t->rcpt_unused + extra;
        EXPECT_EQ(extra, (t->rcpt_per_stack + pool_at_preemption + 1) / 2) << id;
        EXPECT_GE(t->rcpt_unused, -t->rcpt_per_stack);
        went_negative |= t->rcpt_unused < 0;
        m->rcpt_offset = 0; // nothing more in the file after all
    }
    EXPECT_TRUE(went_negative);
}

TEST_F(ScheddPreempt, blocked_job_is_passed_over_until_its_queue_has_room) {
    t->slot_cost = 1;
    t->init_dest_concurrency = 1;
    t->dest_concurrency_limit = 1;
    slots.resize(2);
    SCHEDD_MESSAGE *a = new_message("A", "full.test", 3);
    fake_clock_advance(1);
    new_message("B", "free.test", 3);
    SCHEDD_QUEUE *full = schedd_queue_find(t, "full.test");
    int first_tag = t->blocker_tag;

    step();
    // A's only destination is at its window: A and the queue are marked,
    // B is served.
    ASSERT_EQ(ledger, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(a->job_list.next->blocker_tag, first_tag);
    EXPECT_EQ(full->blocker_tag, first_tag);

    // Each delivery that ends at the full queue releases all marks at
    // once and the selection starts again at the head.
    run_until_idle();
    EXPECT_EQ(ledger, (std::vector<std::string>{"A", "B", "A", "B", "A", "B"}));
    EXPECT_EQ(t->blocker_tag, first_tag + 2 * 2);
}

// A delivery at the marked, full queue fails for the whole destination:
// the queue dies, its waiting entries go to retry, and its mark goes
// without releasing the other marks.
TEST_F(ScheddPreempt, dead_queue_drops_its_mark) {
    t->slot_cost = 1;
    t->init_dest_concurrency = 1;
    t->dest_concurrency_limit = 1;
    t->fail_cohort_limit = 1;
    slots.resize(2);
    SCHEDD_MESSAGE *a = new_message("A", "full.test", 3);
    fake_clock_advance(1);
    new_message("B", "free.test", 3);
    SCHEDD_QUEUE *full = schedd_queue_find(t, "full.test");
    int first_tag = t->blocker_tag;
    step();
    ASSERT_EQ(ledger, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(full->blocker_tag, first_tag);

    reply(slot_of("A"), 4, "4.4.1", "connect timeout");
    check_invariants(t, pool_total);
    EXPECT_TRUE(SCHEDD_QUEUE_THROTTLED(full));
    EXPECT_EQ(full->todo_refcount, 0);
    EXPECT_EQ(full->blocker_tag, 0);
    EXPECT_EQ(t->blocker_tag, first_tag);
    EXPECT_EQ(a->job_list.next->blocker_tag, first_tag);

    // B goes on alone; A ends with its entries at retry.
    for (int i = 0; i < 20; ++i)
        step();
    EXPECT_EQ(ledger, (std::vector<std::string>{"A", "B", "B", "B"}));
    finish_retry();
    EXPECT_EQ(t->job_list.next, nullptr);
    // The queue may have been revived and removed by its timer meanwhile.
    if (SCHEDD_QUEUE *still = schedd_queue_find(t, "full.test"))
        schedd_queue_unthrottle(still);
}

// The rest of a fully read message's job is deferred to retry: the next
// selection retires the job at once and serves the next one; new entries
// of the message for the transport link it again.
TEST_F(ScheddPreempt, job_whose_rest_was_deferred_retires_and_returns) {
    t->slot_cost = 1;
    slots.resize(1);
    SCHEDD_MESSAGE *a = new_message("A", "gone.test", 3);
    fake_clock_advance(1);
    new_message("B", "other.test", 2);
    step();
    ASSERT_EQ(ledger, (std::vector<std::string>{"A"}));
    SCHEDD_JOB *job = a->job_list.next;
    DSN dsn = {"4.4.1", "", "connect timeout", "", "", "", ""};
    schedd_defer_todo(schedd_queue_find(t, "gone.test"), &dsn);
    check_invariants(t, pool_total);
    EXPECT_FALSE(SCHEDD_JOB_HAS_ENTRIES(job));

    step();
    step();
    ASSERT_EQ(ledger, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(job->stack_level, -1);
    EXPECT_NE(t->job_current, job);

    entries(a, "gone.test", 1);
    EXPECT_EQ(job->stack_level, 0);
    run_until_idle();
    EXPECT_EQ(ledger, (std::vector<std::string>{"A", "B", "A", "B"}));
    finish_retry();
}

// A message read from its file in batches: the next batch waits until 100
// of its recipient slots are free, or until 5 s after the last batch
// with one free, and takes what is free.
TEST_F(ScheddPreempt, refill_waits_for_free_slots_or_the_delay) {
    var_schedd_rcpt_limit = 150;
    t->rcpt_unused = pool_total = 140;
    slots.resize(1);
    SCHEDD_MESSAGE *m = file_message("F1", 400);
    ASSERT_EQ(m->rcpt_count, 150);
    ASSERT_EQ(m->rcpt_unread, 250);
    ASSERT_EQ(m->rcpt_limit, MESSAGE_MINIMUM + 140);

    for (int i = 0; i < 1000 && m->rcpt_unread == 250; ++i)
        step();
    EXPECT_EQ(replies, 100);
    EXPECT_EQ(m->rcpt_unread, 150);
    EXPECT_EQ(m->rcpt_count, m->rcpt_limit);

    // One more slot free: nothing is read within the delay.
    for (int i = 0; i < 1000 && replies < 101; ++i)
        step();
    fake_clock_advance(4);
    step();
    step(); // a selection on either
    EXPECT_EQ(m->rcpt_unread, 150);
    ASSERT_GE(m->rcpt_limit - m->rcpt_count, 1);
    fake_clock_advance(1);
    for (int i = 0; i < 3 && m->rcpt_unread == 150; ++i)
        step();
    // Read at the next selection, as many as were free then (fewer than
    // 100).
    EXPECT_LT(m->rcpt_unread, 150);
    EXPECT_GT(m->rcpt_unread, 50);
    EXPECT_EQ(m->rcpt_count, m->rcpt_limit);
    run_until_idle();
    EXPECT_EQ(replies, 400);
}

// The slots that a message no longer needs once fully read go to the
// oldest message that still has recipients in its file, not to a newer
// one.
TEST_F(ScheddPreempt, spare_slots_go_to_the_oldest_message_with_unread_recipients) {
    var_schedd_rcpt_limit = 20;
    t->rcpt_unused = pool_total = 100;
    slots.resize(1);
    SCHEDD_MESSAGE *x = file_message("X", 30);
    fake_clock_advance(1);
    SCHEDD_MESSAGE *y = file_message("Y", 50);
    fake_clock_advance(1);
    SCHEDD_MESSAGE *w = file_message("W", 50);
    ASSERT_EQ(x->rcpt_limit, MESSAGE_MINIMUM + 100);
    ASSERT_EQ(y->rcpt_limit, MESSAGE_MINIMUM);
    ASSERT_EQ(w->rcpt_limit, MESSAGE_MINIMUM);
    ASSERT_GT(y->rcpt_offset, 0);
    ASSERT_GT(w->rcpt_offset, 0);

    for (int i = 0; i < 1000 && x->rcpt_offset != 0; ++i)
        step();
    ASSERT_EQ(x->rcpt_offset, 0);
    // X keeps what its recipients in memory need; the rest is Y's.
    int x_spare = x->rcpt_limit - MESSAGE_MINIMUM;
    EXPECT_EQ(y->rcpt_limit, MESSAGE_MINIMUM + 100 - x_spare);
    EXPECT_GT(y->rcpt_limit, MESSAGE_MINIMUM);
    EXPECT_EQ(w->rcpt_limit, MESSAGE_MINIMUM);
    EXPECT_EQ(t->rcpt_unused, 0);
    run_until_idle();
    EXPECT_EQ(replies, 130);
}

} // namespace
