// Unit tests of oschedd's own rules: the batch size and refill threshold
// on real queue files, admission, the round robin over destination
// queues, and the order of the entries within one queue.
#include "log_capture.h"
#include "mail_queue.h"
#include "mymalloc.h"
#include "oschedd.h"
#include "schedd_queue_files.h"
#include "temp_queue_tree.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs oschedd's scheduling rules inside the test process, with the test standing in for the
// delivery agents. Each test sets the global parameters, builds transports, queues and entries by
// hand or loads a queue file, takes entries with schedd_entry_choose() and ends them with
// schedd_entry_done(). The counters of messages, recipients and queues are process-wide, so a test
// has to finish the entries it made. SetUp saves the counters and TearDown compares them, which
// shows up whatever a test left behind.
class Oschedd : public ::testing::Test {
protected:
    temp_queue_tree tree;

    void SetUp() override {
        // Static because the two global pointers still refer to this array after SetUp() has
        // returned.
        static char empty[] = "";
        var_defer_xports = var_def_filter_nexthop = empty;
        var_schedd_rcpt_limit = 20000;
        var_schedd_active_limit = 20000;
        var_schedd_fudge_factor = 100;
        var_dest_con_limit = 20;
        var_init_dest_concurrency = 5;
        var_dest_rcpt_limit = 50;
        var_dest_rate_delay = 0;
        var_conc_pos_feedback = var_conc_neg_feedback = const_cast<char *>("1");
        // Saved as a baseline instead of assuming zero, since the counters outlive a single test.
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
    static std::string transport_name() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    static SCHEDD_TRANSPORT *transport() {
        return schedd_transport_create(transport_name().c_str());
    }

    static SCHEDD_MESSAGE *message(const char *id) {
        SCHEDD_MESSAGE *m = schedd_message_create(MAIL_QUEUE_ACTIVE, id, 0);
        m->sender = mystrdup("sender@example.test");
        return m;
    }

    static SCHEDD_ENTRY *entry(SCHEDD_MESSAGE *m, SCHEDD_QUEUE *q, const char *rcpt) {
        SCHEDD_ENTRY *e = schedd_entry_create(q, m);
        recipient_list_add(&e->rcpt_list, 100 + q->todo_refcount, "", 0, "", rcpt);
        // schedd_message_assign() raises this count for the entries it fills. An entry made by
        // hand has to be counted here, or TearDown would find the total out of balance.
        schedd_recipient_count++;
        return e;
    }

    // The entries that the transport's agents would take one after the
    // other while none finishes, each ended at once after.
    static std::vector<SCHEDD_ENTRY *> drain(SCHEDD_TRANSPORT *t) {
        std::vector<SCHEDD_ENTRY *> taken;
        // Ends when each queue has nothing waiting or has as many busy entries as its window. The
        // entries stay on the busy lists until finish() is called.
        while (SCHEDD_ENTRY *e = schedd_entry_choose(t))
            taken.push_back(e);
        return taken;
    }

    static void finish(const std::vector<SCHEDD_ENTRY *> &entries) {
        // The entries must be on their busy lists, as drain() leaves them. Ending a message's last
        // entry also passes the message to schedd_active_done().
        for (SCHEDD_ENTRY *e : entries)
            schedd_entry_done(e, SCHEDD_QUEUE_BUSY);
    }

    int message_count = 0;
    int recipient_count = 0;
    int queue_count = 0;
};

TEST_F(Oschedd, batch_and_refill_scale_with_the_fudge_factor) {
    // The threshold is the batch size less 100: a limit of 3000 at 10 percent gives a batch of 300
    // and a threshold of 200.
    struct {
        int limit, fudge, batch, refill;
    } cases[] = {{20000, 100, 20000, 19900}, {20000, 10, 2000, 1900}, {3000, 10, 300, 200}};

    for (const auto &c : cases) {
        var_schedd_rcpt_limit = c.limit;
        var_schedd_fudge_factor = c.fudge;
        EXPECT_EQ(oschedd_batch_limit(), c.batch) << c.limit << " " << c.fudge;
        EXPECT_EQ(oschedd_refill_threshold(), c.refill) << c.limit << " " << c.fudge;
    }
}

TEST_F(Oschedd, admission_stops_at_either_limit) {
    // Limits are set relative to the current counts, so one above leaves room for exactly one
    // more.
    var_schedd_active_limit = schedd_message_count + 1;
    var_schedd_rcpt_limit = schedd_recipient_count + 1;
    EXPECT_TRUE(schedd_admission_open());
    // The comparison is strict: a limit equal to the count closes admission. The other limit stays
    // open, so each is tested alone.
    var_schedd_rcpt_limit = schedd_recipient_count;
    EXPECT_FALSE(schedd_admission_open());
    var_schedd_rcpt_limit = schedd_recipient_count + 1;
    var_schedd_active_limit = schedd_message_count;
    EXPECT_FALSE(schedd_admission_open());
}

// 700 recipients, batches of 300 whichever way the two settings make
// them: the first batch at admission, each further one as soon as fewer
// than 200 recipients are in memory, entries of 10 recipients each.
TEST_F(Oschedd, reads_in_batches_and_refills_below_the_threshold) {
    struct {
        int limit, fudge;
    } cases[] = {{300, 100}, {3000, 10}};

    var_dest_rcpt_limit = 10;
    int n = 0;
    for (const auto &c : cases) {
        var_schedd_rcpt_limit = c.limit;
        var_schedd_fudge_factor = c.fudge;
        // A new transport name and queue id for each case, because the transport of the previous
        // case still exists.
        std::string name = transport_name() + std::to_string(n);
        std::string id = "B" + std::to_string(n++);
        write_queue_file(id.c_str(), envelope(700, {{REC_TYPE_FILT, name + ":"}}));
        SCHEDD_MESSAGE *m = schedd_message_alloc(MAIL_QUEUE_ACTIVE, id.c_str(), 0, 0);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m, SCHEDD_MESSAGE_LOCKED);
        ASSERT_NE(m, SCHEDD_MESSAGE_RETRY);
        SCHEDD_TRANSPORT *t = schedd_transport_find(name.c_str());
        ASSERT_NE(t, nullptr);
        SCHEDD_QUEUE *q = schedd_queue_find(t, "x.test");
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(schedd_recipient_count - recipient_count, 300);
        // 300 recipients in entries of 10 make 30 waiting entries.
        EXPECT_EQ(q->todo_refcount, 30);

        // In memory before each refill, and what each refill read.
        std::vector<int> before, read;
        int in_memory = 300;
        while (schedd_message_count > message_count) {
            SCHEDD_ENTRY *e = schedd_entry_choose(t);
            ASSERT_NE(e, nullptr);
            // Worked out before schedd_entry_done(), which ends the entry and may read the next
            // batch in the same call.
            int left = in_memory - e->rcpt_list.len;
            schedd_entry_done(e, SCHEDD_QUEUE_BUSY);
            int now = schedd_recipient_count - recipient_count;
            // A count above what this entry's end should leave shows that a batch was read, and
            // the difference is its size.
            if (now > left) {
                before.push_back(left);
                read.push_back(now - left);
            }
            in_memory = now;
        }
        // From 300 the count falls by tens. At 200 it is not yet below the threshold, so the first
        // refill comes at 190 and brings it to 490. It falls to 190 again, where the last 100 of
        // the 700 are read.
        EXPECT_EQ(before, (std::vector<int>{190, 190})) << c.limit << " " << c.fudge;
        EXPECT_EQ(read, (std::vector<int>{300, 100})) << c.limit << " " << c.fudge;
    }
}

TEST_F(Oschedd, two_destinations_alternate_whatever_the_age) {
    SCHEDD_TRANSPORT *t = transport();
    SCHEDD_QUEUE *a = schedd_queue_create(t, "a.test", "a.test");
    SCHEDD_QUEUE *b = schedd_queue_create(t, "b.test", "b.test");
    SCHEDD_MESSAGE *old_message = message("OLD");
    SCHEDD_MESSAGE *new_message = message("NEW");
    for (const char *r : {"1@a.test", "2@a.test", "3@a.test", "4@a.test"})
        entry(old_message, a, r);
    for (const char *r : {"1@b.test", "2@b.test"})
        entry(new_message, b, r);

    // schedd_queue_select() moves the queue it picks to the end of the transport's list, so the
    // older message's four entries gain no precedence over the newer one's two.
    std::vector<SCHEDD_ENTRY *> taken = drain(t);
    std::vector<std::string> order;
    // The addresses are copied while the entries still exist, ahead of finish().
    for (SCHEDD_ENTRY *e : taken)
        order.push_back(e->rcpt_list.info[0].address);
    // Windows of 5: one each in turn, then what is left of the first.
    EXPECT_EQ(order, (std::vector<std::string>{"1@a.test", "1@b.test", "2@a.test", "2@b.test",
                                               "3@a.test", "4@a.test"}));
    finish(taken);
}

TEST_F(Oschedd, entries_go_out_in_creation_order_and_unselected_last) {
    SCHEDD_TRANSPORT *t = transport();
    SCHEDD_QUEUE *q = schedd_queue_create(t, "x.test", "x.test");
    SCHEDD_MESSAGE *m = message("ORDER");
    SCHEDD_ENTRY *e1 = entry(m, q, "1@x.test");
    SCHEDD_ENTRY *e2 = entry(m, q, "2@x.test");
    SCHEDD_ENTRY *e3 = entry(m, q, "3@x.test");

    ASSERT_EQ(schedd_entry_choose(t), e1);
    // Put back, it is taken after the entries that were waiting.
    schedd_entry_unselect(e1);
    EXPECT_EQ(q->busy_refcount, 0);
    EXPECT_EQ(q->todo_refcount, 3);
    EXPECT_EQ(drain(t), (std::vector<SCHEDD_ENTRY *>{e2, e3, e1}));
    finish({e2, e3, e1});
}

TEST_F(Oschedd, full_dead_and_empty_queues_are_passed_over) {
    SCHEDD_TRANSPORT *t = transport();
    // Set before the queues are created, so that one busy entry is enough to fill a queue's
    // window.
    t->init_dest_concurrency = 1;
    SCHEDD_QUEUE *full = schedd_queue_create(t, "full.test", "full.test");
    SCHEDD_QUEUE *empty = schedd_queue_create(t, "empty.test", "empty.test");
    SCHEDD_QUEUE *dead = schedd_queue_create(t, "dead.test", "dead.test");
    SCHEDD_MESSAGE *m = message("SKIP");
    SCHEDD_ENTRY *busy = entry(m, full, "1@full.test");
    entry(m, full, "2@full.test");
    entry(m, dead, "1@dead.test");
    ASSERT_EQ(schedd_entry_choose(t), busy);
    // schedd_queue_select() has no separate check for a dead queue. It is passed over because its
    // busy count, zero here, is not below this window value.
    dead->window = SCHEDD_QUEUE_STAT_THROTTLED;
    EXPECT_EQ(schedd_queue_select(t), nullptr);
    EXPECT_EQ(schedd_entry_choose(t), nullptr);

    // Opened again so that drain() can take the entry still waiting there; otherwise the message
    // would never finish.
    dead->window = 1;
    // No entry was ever put on this queue, so no entry's end can release it and the test does so
    // itself.
    schedd_queue_done(empty);
    // Ending the busy entry makes room in the window of one, and only then can drain() take the
    // second entry of that queue.
    finish({busy});
    finish(drain(t));
}

} // namespace
