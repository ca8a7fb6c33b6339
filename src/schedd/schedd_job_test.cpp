// Unit tests of the in-memory scheduling: which transport gets the next
// agent connection, which entry goes out next, and what finishing an
// entry sets off. The objects are built as recipient assignment builds
// them, for messages whose queue files do not exist.
#include "deliver_flags.h"
#include "dsn_buf.h"
#include "events.h"
#include "log_capture.h"
#include "mail_queue.h"
#include "mymalloc.h"
#include "schedd_job.h"
#include "schedd_model_test.h"
#include "temp_queue_tree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class ScheddModel : public ::testing::Test {
protected:
    // As a member it exists before SetUp runs and outlives TearDown.
    temp_queue_tree tree;

    void SetUp() override {
        var_dest_con_limit = 20;
        var_init_dest_concurrency = 5;
        var_dest_rcpt_limit = 50;
        var_xport_rcpt_limit = 20000;
        var_stack_rcpt_limit = 1000;
        var_xport_refill_limit = 100;
        var_xport_refill_delay = 5;
        // At 2 or more, selection also considers preemption, but the jobs here are too small for
        // it. With three entries and one delivered, the slots on offer are (3 - 1 + 1) / 5 = 0, so
        // arrival order decides.
        var_delivery_slot_cost = 5;
        var_dest_rate_delay = 0;
        var_schedd_rcpt_limit = 20000;
        var_schedd_active_limit = 20000;
        var_schedd_msg_rcpt_limit = 10;
        var_transport_retry_time = 60;
        var_conc_pos_feedback = const_cast<char *>("1");
        var_conc_neg_feedback = const_cast<char *>("1");
        // Taken as differences, because the counters are global and belong to the whole process.
        message_count = schedd_message_count;
        recipient_count = schedd_recipient_count;
        queue_count = schedd_queue_count;
        log_capture_start();
    }

    void TearDown() override {
        EXPECT_EQ(schedd_message_count, message_count);
        EXPECT_EQ(schedd_recipient_count, recipient_count);
        EXPECT_EQ(schedd_queue_count, queue_count);
    }

    // Transports live for the whole process: each test names its own.
    SCHEDD_TRANSPORT *transport(const std::string &suffix) {
        // The running test's name keeps transports apart; the suffix would allow several in one
        // test.
        std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
        return schedd_transport_create(name.c_str());
    }

    static SCHEDD_QUEUE *queue(SCHEDD_TRANSPORT *t, const char *name) {
        return schedd_model_queue(t, name);
    }

    SCHEDD_MESSAGE *message(const char *id) { return schedd_model_message(id); }

    static SCHEDD_ENTRY *entry(SCHEDD_MESSAGE *m, SCHEDD_QUEUE *q, const char *rcpt) {
        return schedd_model_entry(m, q, rcpt);
    }

    // Finishes every entry still waiting on q's transport.
    static void finish_waiting(SCHEDD_TRANSPORT *t) {
        SCHEDD_QUEUE *next;
        for (SCHEDD_QUEUE *q = t->queue_list.next; q; q = next) {
            next = q->peers.next;
            SCHEDD_ENTRY *enext;
            for (SCHEDD_ENTRY *e = q->todo.next; e; e = enext) {
                enext = e->queue_peers.next;
                schedd_entry_done(e, SCHEDD_QUEUE_TODO);
            }
        }
    }

private:
    int message_count = 0;
    int recipient_count = 0;
    int queue_count = 0;
};

// Only the transport under test has mail: the others never qualify.
bool is_selected(SCHEDD_TRANSPORT *t) {
    // False both when no transport qualifies and when another one is picked.
    return schedd_transport_select() == t;
}

TEST_F(ScheddModel, one_pending_connection_needs_room_for_two_deliveries) {
    SCHEDD_TRANSPORT *t = transport("_t");
    // Must precede queue(), since a new queue takes its window from this setting.
    t->init_dest_concurrency = 1;
    SCHEDD_QUEUE *q = queue(t, "one.test");
    SCHEDD_MESSAGE *m = message("M1");
    entry(m, q, "a@one.test");
    entry(m, q, "b@one.test");

    // Window 1: room for one delivery, so a first connection only.
    EXPECT_TRUE(is_selected(t));
    // A pending connection will use up one delivery, so another is worthwhile only with room for
    // more than those pending. One queue at window 1 has room for one, though two entries wait.
    t->pending = 1;
    EXPECT_FALSE(is_selected(t));
    // A second destination with room makes two.
    SCHEDD_QUEUE *q2 = queue(t, "two.test");
    entry(m, q2, "c@two.test");
    // Room 1 + 1 = 2 exceeds the one pending; with two pending it no longer does.
    EXPECT_TRUE(is_selected(t));
    t->pending = 2;
    EXPECT_FALSE(is_selected(t));
    // Otherwise the pending connections alone would rule the transport out and the check of the
    // dead state would prove nothing.
    t->pending = 0;
    // Dead transports are never selected.
    DSN dsn = {"4.3.0", "", "mail transport unavailable", "", "", "", ""};
    schedd_transport_throttle(t, &dsn);
    EXPECT_FALSE(is_selected(t));
    schedd_enable_transport(t);
    EXPECT_TRUE(is_selected(t));
    finish_waiting(t);
}

// An entry taken back returns to the head of its waiting list, ahead of b, and both counters are
// restored, so an unused selection costs it no turn.
TEST_F(ScheddModel, unselected_entry_goes_first_again) {
    SCHEDD_TRANSPORT *t = transport("_t");
    SCHEDD_QUEUE *q = queue(t, "x.test");
    SCHEDD_MESSAGE *m = message("M2");
    SCHEDD_ENTRY *e1 = entry(m, q, "a@x.test");
    entry(m, q, "b@x.test");

    ASSERT_EQ(schedd_job_entry_select(t), e1);
    EXPECT_EQ(q->busy_refcount, 1);
    EXPECT_EQ(q->todo_refcount, 1);
    schedd_entry_unselect(e1);
    EXPECT_EQ(q->busy_refcount, 0);
    EXPECT_EQ(q->todo_refcount, 2);
    EXPECT_EQ(schedd_job_entry_select(t), e1);
    // Selected again, so it is finished as busy; b still waits and is left to finish_waiting().
    schedd_entry_done(e1, SCHEDD_QUEUE_BUSY);
    finish_waiting(t);
}

TEST_F(ScheddModel, jobs_in_arrival_order_and_peers_round_robin) {
    SCHEDD_TRANSPORT *t = transport("_t");
    SCHEDD_QUEUE *qa = queue(t, "a.test");
    SCHEDD_QUEUE *qb = queue(t, "b.test");
    SCHEDD_MESSAGE *older = message("OLD");
    SCHEDD_MESSAGE *newer = message("NEW");
    newer->queued_time = older->queued_time + 1;
    // The newer message gets its job first and becomes the current one. When the older one's job
    // is linked, the search from the tail passes the newer job, puts the older in front of it and
    // makes it current.
    SCHEDD_ENTRY *n1 = entry(newer, qa, "n@a.test");
    SCHEDD_ENTRY *o1 = entry(older, qa, "o1@a.test");
    SCHEDD_ENTRY *o2 = entry(older, qb, "o2@b.test");
    SCHEDD_ENTRY *o3 = entry(older, qa, "o3@a.test");

    std::vector<SCHEDD_ENTRY *> order;
    while (SCHEDD_ENTRY *e = schedd_job_entry_select(t))
        order.push_back(e);
    // The older message first, its destinations taking turns.
    EXPECT_EQ(order, (std::vector<SCHEDD_ENTRY *>{o1, o2, o3, n1}));
    // A job with nothing left to select may already be off the transport's lists here, but it
    // exists until its recipients are finished: schedd_job_free() panics on a nonzero count.
    for (SCHEDD_ENTRY *e : order)
        schedd_entry_done(e, SCHEDD_QUEUE_BUSY);
}

TEST_F(ScheddModel, blocked_job_waits_until_its_destination_has_room) {
    SCHEDD_TRANSPORT *t = transport("_t");
    // One delivery fills a destination, so a alone is enough to hold b back.
    t->init_dest_concurrency = 1;
    SCHEDD_QUEUE *full = queue(t, "full.test");
    SCHEDD_QUEUE *other = queue(t, "other.test");
    SCHEDD_MESSAGE *m1 = message("B1");
    SCHEDD_MESSAGE *m2 = message("B2");
    m2->queued_time = m1->queued_time + 1;
    SCHEDD_ENTRY *a = entry(m1, full, "a@full.test");
    SCHEDD_ENTRY *b = entry(m1, full, "b@full.test");
    SCHEDD_ENTRY *c = entry(m2, other, "c@other.test");

    ASSERT_EQ(schedd_job_entry_select(t), a);
    // full.test is at its window: B1 is marked and B2 served.
    ASSERT_EQ(schedd_job_entry_select(t), c);
    SCHEDD_JOB *job = m1->job_list.next;
    // B1 still has an entry but no destination with room, so the job and the queue holding b both
    // got the transport's current tag.
    EXPECT_EQ(job->blocker_tag, t->blocker_tag);
    EXPECT_EQ(full->blocker_tag, t->blocker_tag);
    // The last pass left no current job, so selection returns at once, without walking the list,
    // until something sets job_current again.
    EXPECT_EQ(schedd_job_entry_select(t), nullptr);

    int tag = t->blocker_tag;
    // Brings full.test to window 1 with 0 busy while b waits, which is what
    // schedd_job_blocker_update() requires before it moves the tag on.
    schedd_entry_done(a, SCHEDD_QUEUE_BUSY);
    // The finished delivery makes room: every mark lapses at once.
    EXPECT_EQ(t->blocker_tag, tag + 2);
    EXPECT_EQ(t->job_current, t->job_list.next);
    EXPECT_EQ(schedd_job_entry_select(t), b);
    schedd_entry_done(b, SCHEDD_QUEUE_BUSY);
    schedd_entry_done(c, SCHEDD_QUEUE_BUSY);
}

TEST_F(ScheddModel, finishing_the_last_entry_frees_peer_queue_and_message) {
    SCHEDD_TRANSPORT *t = transport("_t");
    SCHEDD_QUEUE *q = queue(t, "done.test");
    SCHEDD_MESSAGE *m = message("DONE1");
    SCHEDD_ENTRY *e1 = entry(m, q, "a@done.test");
    SCHEDD_ENTRY *e2 = entry(m, q, "b@done.test");
    SCHEDD_JOB *job = m->job_list.next;
    EXPECT_EQ(job->read_entries, 2);
    // The message is referenced once per entry.
    EXPECT_EQ(m->refcount, 2);

    ASSERT_EQ(schedd_job_entry_select(t), e1);
    schedd_entry_done(e1, SCHEDD_QUEUE_BUSY);
    EXPECT_EQ(m->refcount, 1);
    EXPECT_EQ(job->rcpt_count, 1);
    EXPECT_EQ(schedd_queue_find(t, "done.test"), q);
    // Allows for the clock moving to the next second between the delivery and this check.
    EXPECT_GE(q->last_done, time(nullptr) - 1);

    // The last one: the peer, the empty queue and the message go; the
    // file (absent here) is removed.
    schedd_entry_done(e2, SCHEDD_QUEUE_TODO);
    EXPECT_EQ(schedd_queue_find(t, "done.test"), nullptr);
    // The job left the name table when it was freed with its message.
    EXPECT_EQ(t->job_byname->used, 0);
    auto texts = logged_texts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string &s) {
                               return s.find("remove DONE1 from active") != std::string::npos;
                           }),
              texts.end());
}

TEST_F(ScheddModel, back_to_back_deliveries_allow_session_caching) {
    SCHEDD_TRANSPORT *t = transport("_t");
    SCHEDD_QUEUE *q = queue(t, "cache.test");
    SCHEDD_MESSAGE *m = message("C1");
    SCHEDD_ENTRY *e1 = entry(m, q, "a@cache.test");
    SCHEDD_ENTRY *e2 = entry(m, q, "b@cache.test");
    // Keeps the queue alive after the first two deliveries, so q stays valid and its last_done can
    // be changed.
    entry(m, q, "c@cache.test");

    ASSERT_EQ(schedd_job_entry_select(t), e1);
    // No delivery has finished yet, so there is no session to reuse.
    EXPECT_EQ(q->dflags, 0);
    schedd_entry_done(e1, SCHEDD_QUEUE_BUSY);
    ASSERT_EQ(schedd_job_entry_select(t), e2);
    EXPECT_EQ(q->dflags, DELIVER_FLAG_CONN_LOAD | DELIVER_FLAG_CONN_STORE);
    schedd_entry_done(e2, SCHEDD_QUEUE_BUSY);
    // Quiet for more than a second: saving sessions stops.
    q->last_done -= 5;
    SCHEDD_ENTRY *e3 = schedd_job_entry_select(t);
    ASSERT_NE(e3, nullptr);
    // A saved session may still be picked up, but none is stored for a destination this quiet.
    EXPECT_EQ(q->dflags, DELIVER_FLAG_CONN_LOAD);
    schedd_entry_done(e3, SCHEDD_QUEUE_BUSY);
}

TEST_F(ScheddModel, dead_destination_hands_waiting_mail_to_retry) {
    SCHEDD_TRANSPORT *t = transport("_t");
    SCHEDD_QUEUE *q = queue(t, "dead.test");
    SCHEDD_MESSAGE *m = message("R1");
    entry(m, q, "a@dead.test");
    entry(m, q, "b@dead.test");
    SCHEDD_JOB *job = m->job_list.next;

    DSN dsn = {"4.4.1", "", "connect timeout", "", "", "", ""};
    schedd_defer_todo(q, &dsn);
    EXPECT_EQ(schedd_queue_find(t, "dead.test"), nullptr);
    // The old job is empty but still there, because the message lives on through its two
    // recipients under the retry transport.
    EXPECT_EQ(job->rcpt_count, 0);
    SCHEDD_TRANSPORT *retry = schedd_transport_find(SCHEDD_RETRY_TRANSPORT);
    ASSERT_NE(retry, nullptr);
    // The retry queue is named by status and reason joined with a blank, so mail that failed for
    // the same cause shares one queue.
    SCHEDD_QUEUE *rq = schedd_queue_find(retry, "4.4.1 connect timeout");
    ASSERT_NE(rq, nullptr);
    EXPECT_STREQ(rq->nexthop, "4.4.1 connect timeout");
    EXPECT_EQ(rq->todo_refcount, 2);
    SCHEDD_JOB *retry_job = static_cast<SCHEDD_JOB *>(htable_find(retry->job_byname, "R1"));
    ASSERT_NE(retry_job, nullptr);
    EXPECT_EQ(retry_job->rcpt_count, 2);
    EXPECT_EQ(m->rcpt_count, 2);
    // The retry transport is shared by the whole process, so its entries must not be left for the
    // next test.
    finish_waiting(retry);
}

// A rate-limited destination pauses after each delivery, then takes the
// next one.
TEST_F(ScheddModel, slow_rate_delay_suspends_the_destination) {
    // The delay is read when the transport is created. It is put back right after, so that no
    // other transport picks it up.
    var_dest_rate_delay = 1;
    SCHEDD_TRANSPORT *t = transport("_t");
    var_dest_rate_delay = 0;
    SCHEDD_QUEUE *q = queue(t, "slow.test");
    SCHEDD_MESSAGE *m = message("S1");
    SCHEDD_ENTRY *e1 = entry(m, q, "a@slow.test");
    SCHEDD_ENTRY *e2 = entry(m, q, "b@slow.test");

    ASSERT_EQ(schedd_job_entry_select(t), e1);
    schedd_entry_done(e1, SCHEDD_QUEUE_BUSY);
    EXPECT_EQ(q->window, SCHEDD_QUEUE_STAT_SUSPENDED);
    EXPECT_FALSE(is_selected(t));
    // The waiting entry has no destination with room, so this call marks its job as a blocker and
    // leaves no current job. The end of the pause has to undo both before e2 can be selected.
    EXPECT_EQ(schedd_job_entry_select(t), nullptr);
    time_t deadline = time(nullptr) + 5;
    // Each round waits a second at most for the timer, and the deadline keeps a lost timer from
    // hanging the test. It also covers the second pause below.
    while (q->window == SCHEDD_QUEUE_STAT_SUSPENDED && time(nullptr) < deadline)
        event_loop(1);
    EXPECT_EQ(q->window, 1);
    EXPECT_TRUE(is_selected(t));
    ASSERT_EQ(schedd_job_entry_select(t), e2);
    // The pause follows this delivery too, so the empty queue outlives it for a moment and is
    // looked up by name until it is gone.
    schedd_entry_done(e2, SCHEDD_QUEUE_BUSY);
    // The last pause ends with the queue removed.
    while (schedd_queue_find(t, "slow.test") && time(nullptr) < deadline)
        event_loop(1);
    EXPECT_EQ(schedd_queue_find(t, "slow.test"), nullptr);
}

TEST_F(ScheddModel, failed_transport_revives_by_request) {
    SCHEDD_TRANSPORT *t = transport("_t");
    DSN dsn = {"4.3.0", "", "mail transport unavailable", "", "", "", ""};
    schedd_transport_throttle(t, &dsn);
    ASSERT_TRUE(SCHEDD_TRANSPORT_THROTTLED(t));
    EXPECT_STREQ(t->dsn->reason, "mail transport unavailable");
    // A second failure keeps the first reason.
    DSN other = {"4.3.0", "", "unknown mail transport error", "", "", "", ""};
    schedd_transport_throttle(t, &other);
    EXPECT_STREQ(t->dsn->reason, "mail transport unavailable");
    schedd_enable_all();
    EXPECT_FALSE(SCHEDD_TRANSPORT_THROTTLED(t));
    EXPECT_EQ(t->dsn, nullptr);
}

// A rate delay makes sense only with one delivery at a time, so it overrides the configured limit
// of 20 and initial concurrency of 5 with 1.
TEST_F(ScheddModel, transport_settings_follow_the_rate_delay) {
    var_dest_rate_delay = 2;
    SCHEDD_TRANSPORT *t = transport("_t");
    var_dest_rate_delay = 0;
    EXPECT_EQ(t->rate_delay, 2);
    EXPECT_EQ(t->dest_concurrency_limit, 1);
    EXPECT_EQ(t->init_dest_concurrency, 1);
}

// The DSN of a reply that names a problem with the whole destination.
TEST(ScheddDeliver, site_status_fix_ups) {
    struct Case {
        const char *status, *reason, *want_status, *want_reason;
    };

    // A well-formed status is kept. Anything else becomes 4.0.0, even a good code with text after
    // it, as in "4.4.1 x". The reason gets the prefix in every row, and an empty one is filled in
    // first.
    const Case cases[] = {
        {"4.4.1", "connect timeout", "4.4.1", "delivery temporarily suspended: connect timeout"},
        {"blah", "host down", "4.0.0", "delivery temporarily suspended: host down"},
        {"4.4.1 x", "host down", "4.0.0", "delivery temporarily suspended: host down"},
        {"4.4.1", "", "4.4.1", "delivery temporarily suspended: unknown error"},
    };
    DSN_BUF *dsb = dsb_create();
    for (const Case &c : cases) {
        // One buffer serves all rows and is rewritten in place, so it is emptied before the next.
        dsb_reset(dsb);
        vstring_strcpy(dsb->status, c.status);
        vstring_strcpy(dsb->reason, c.reason);
        schedd_deliver_site_dsn(dsb);
        EXPECT_STREQ(vstring_str(dsb->status), c.want_status) << c.status;
        EXPECT_STREQ(vstring_str(dsb->reason), c.want_reason) << c.status;
    }
    dsb_free(dsb);
}

} // namespace
