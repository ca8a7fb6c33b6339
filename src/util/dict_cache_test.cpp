/*
 * Exercises a cache with periodic cleanup, mostly over a real dbm table in a temporary directory.
 * The tests stand in for the event loop: next_step() reads the cleanup timer without using it up,
 * and run_cleanup() or a direct call of dict_cache_clean_event() does the work. Requests go
 * through the cache calls, while cache->db reaches the table beneath to show what is really
 * stored. keep_marked() decides which entries survive and leaves its trail in validated, which
 * SetUp() empties. Requests that panic run in a child process, since they end in SIGABRT.
 */
#include "dict_cache.h"
#include "dict_dbm.h"
#include "events.h"
#include "log_capture.h"
#include "msg.h"
#include "msg_private.h"
#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The table code is linked in here (dict_tables), not loaded as a module.
[[maybe_unused]] const bool dbm_linked = (dict_open_register(DICT_TYPE_DBM, dict_dbm_open), true);

constexpr char last_cleanup_key[] = "_LAST_CACHE_CLEANUP_COMPLETED_";

// Keeps the entries whose value is "keep"; records every key it saw.
std::vector<std::string> validated;

int keep_marked(const char *key, const char *value, void *) {
    validated.emplace_back(key);
    return strcmp(value, "keep") == 0;
}

// Seconds until the next cleanup step, or -1 when none is scheduled; the
// step stays scheduled.
int next_step(DICT_CACHE *cache) {
    // Cancelling the timer yields the seconds left, so it is requested again with that number; a
    // negative result means there was none to restore.
    int left = event_cancel_timer(dict_cache_clean_event, cache);
    if (left >= 0)
        event_request_timer(dict_cache_clean_event, cache, left);
    return left;
}

// Runs cleanup steps that are due now, until the run is over.
void run_cleanup(DICT_CACHE *cache) {
    // A finished run leaves a positive delay and a stopped one leaves -1, and both end the loop.
    // The limit of 1000 steps keeps a run that never finishes from hanging the test.
    for (int n = 0; n < 1000 && next_step(cache) == 0; n++)
        dict_cache_clean_event(EVENT_TIMEOUT, cache);
}

std::map<std::string, std::string> contents(DICT_CACHE *cache) {
    std::map<std::string, std::string> got;
    const char *key;
    const char *value;
    // Key and value are copied into the map because the table reuses its buffers on the next call.
    for (int func = DICT_SEQ_FUN_FIRST; dict_cache_sequence(cache, func, &key, &value) == 0;
         func = DICT_SEQ_FUN_NEXT)
        got[key] = value;
    return got;
}

class dict_cache_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { msg_exit_pause(0); }

    void SetUp() override {
        log_capture_start(log_echo::labelled);
        dict_allow_surrogate = 1;
        validated.clear();
        // DICT_FLAG_REPLACE lets a test store a key twice; without it dict_dbm_update() treats the
        // second store as a duplicate and ends the program.
        cache = dict_cache_open(("dbm:" + tmp.file("cache")).c_str(), O_RDWR | O_CREAT,
                                DICT_FLAG_REPLACE | DICT_FLAG_LOCK);
    }

    void TearDown() override {
        if (cache)
            dict_cache_close(cache);
        dict_allow_surrogate = 0;
    }

    void fill(const std::map<std::string, std::string> &entries) {
        for (const auto &[key, value] : entries)
            ASSERT_EQ(dict_cache_update(cache, key.c_str(), value.c_str()), 0);
    }

    temp_dir tmp;
    DICT_CACHE *cache = nullptr;
};

} // namespace

TEST_F(dict_cache_test, delete_behind_the_cursor) {
    fill({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    const char *key;
    const char *value;
    ASSERT_EQ(dict_cache_sequence(cache, DICT_SEQ_FUN_FIRST, &key, &value), 0);
    // The dbm table returns keys in hash order, so the test takes whichever comes first, and
    // copies it before the next call overwrites the buffer.
    std::string first = key;

    // Deleting the current entry only marks it: still in the table,
    // hidden from lookups.
    EXPECT_EQ(dict_cache_delete(cache, first.c_str()), 0);
    EXPECT_EQ(cache->error, DICT_ERR_NONE);
    EXPECT_NE(cache->db->lookup(cache->db, first.c_str()), nullptr);
    EXPECT_EQ(dict_cache_lookup(cache, first.c_str()), nullptr);
    EXPECT_EQ(cache->error, DICT_ERR_NONE);

    // Moving on deletes it.
    ASSERT_EQ(dict_cache_sequence(cache, DICT_SEQ_FUN_NEXT, &key, &value), 0);
    std::string second = key;
    EXPECT_EQ(cache->db->lookup(cache->db, first.c_str()), nullptr);

    // An update cancels the pending deletion.
    EXPECT_EQ(dict_cache_delete(cache, second.c_str()), 0);
    EXPECT_EQ(dict_cache_update(cache, second.c_str(), "new"), 0);
    EXPECT_STREQ(dict_cache_lookup(cache, second.c_str()), "new");
    // The status does not matter here: the move past second is what would carry out a deletion
    // still pending.
    dict_cache_sequence(cache, DICT_SEQ_FUN_NEXT, &key, &value);
    EXPECT_STREQ(cache->db->lookup(cache->db, second.c_str()), "new");

    // Other keys are deleted at once; a missing one is a warning.
    log_capture_clear();
    EXPECT_EQ(dict_cache_delete(cache, "missing"), DICT_STAT_FAIL);
    EXPECT_EQ(cache->error, DICT_ERR_NONE);
    EXPECT_EQ(last_logged(), "dbm:" + tmp.file("cache") + ": could not delete entry for missing");
}

TEST_F(dict_cache_test, first_run_waits_for_the_rest_of_the_interval) {
    struct {
        long age;
        // With an interval of 3600, a stamp 10 seconds old leaves 3600 - 10 = 3590. At 7200 the
        // difference is -3600 and becomes 0, and at 3600 it is exactly 0. An age of -100 is a
        // stamp in the future: 3600 + 100 = 3700 is cut to the full interval.
        int want;
    } cases[] = {{10, 3590}, {7200, 0}, {3600, 0}, {-100, 3600}};

    for (const auto &c : cases) {
        std::string stamp = std::to_string(static_cast<long>(event_time()) - c.age);
        fill({{last_cleanup_key, stamp}});
        dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(3600),
                           CA_DICT_CACHE_CTL_VALIDATOR(keep_marked), CA_DICT_CACHE_CTL_END);
        EXPECT_EQ(next_step(cache), c.want) << c.age;
        // Interval 0 cancels the timer. The next round needs that, as setting an interval while a
        // cleanup is scheduled panics.
        dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(0), CA_DICT_CACHE_CTL_END);
        EXPECT_EQ(next_step(cache), -1);
    }
    // No completed run yet: at once.
    ASSERT_EQ(cache->db->del(cache->db, last_cleanup_key), 0);
    dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(3600),
                       CA_DICT_CACHE_CTL_VALIDATOR(keep_marked), CA_DICT_CACHE_CTL_END);
    EXPECT_EQ(next_step(cache), 0);
}

TEST_F(dict_cache_test, full_run_drops_rejected_entries) {
    fill({{"a", "drop"}, {"b", "keep"}, {"c", "drop"}});
    dict_cache_control(cache, CA_DICT_CACHE_CTL_FLAGS(DICT_CACHE_FLAG_STATISTICS),
                       CA_DICT_CACHE_CTL_INTERVAL(3600), CA_DICT_CACHE_CTL_VALIDATOR(keep_marked),
                       CA_DICT_CACHE_CTL_END);
    run_cleanup(cache);
    EXPECT_EQ(next_step(cache), 3600);
    EXPECT_EQ(std::set<std::string>(validated.begin(), validated.end()),
              (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(validated.size(), 3u);
    EXPECT_EQ(last_logged(),
              "cache dbm:" + tmp.file("cache") + " full cleanup: retained=1 dropped=2 entries");
    EXPECT_EQ(contents(cache), (std::map<std::string, std::string>{{"b", "keep"}}));

    // The completion time is stored, and never shown to the validator or
    // the caller.
    const char *stamp = cache->db->lookup(cache->db, last_cleanup_key);
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(atol(stamp), static_cast<long>(event_time()));
    validated.clear();
    // The next run is 3600 seconds away, so run_cleanup() alone would return at once. Calling the
    // handler directly starts the second run.
    dict_cache_clean_event(EVENT_TIMEOUT, cache);
    run_cleanup(cache);
    EXPECT_EQ(validated, std::vector<std::string>{"b"});
}

TEST_F(dict_cache_test, stopping_a_run_logs_partial_statistics) {
    fill({{"a", "keep"}, {"b", "keep"}});
    dict_cache_control(cache, CA_DICT_CACHE_CTL_FLAGS(DICT_CACHE_FLAG_STATISTICS),
                       CA_DICT_CACHE_CTL_INTERVAL(60), CA_DICT_CACHE_CTL_VALIDATOR(keep_marked),
                       CA_DICT_CACHE_CTL_END);
    // One step handles one entry, so stopping now leaves one of the two counted: retained=1.
    dict_cache_clean_event(EVENT_TIMEOUT, cache);
    dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(0), CA_DICT_CACHE_CTL_END);
    EXPECT_EQ(last_logged(),
              "cache dbm:" + tmp.file("cache") + " partial cleanup: retained=1 dropped=0 entries");
    EXPECT_EQ(cache->saved_curr_key, nullptr);
    EXPECT_EQ(next_step(cache), -1);
}

TEST_F(dict_cache_test, scheduling_twice_panics) {
    child_result r = run_in_child([&] {
        dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(60),
                           CA_DICT_CACHE_CTL_VALIDATOR(keep_marked), CA_DICT_CACHE_CTL_END);
        dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(60), CA_DICT_CACHE_CTL_END);
    });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("panic: dict_cache_control: dbm:" + tmp.file("cache") +
                         " cache cleanup is already scheduled"),
              std::string::npos)
        << r.err;
}

TEST_F(dict_cache_test, close_cancels_the_cleanup) {
    dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(60),
                       CA_DICT_CACHE_CTL_VALIDATOR(keep_marked), CA_DICT_CACHE_CTL_END);
    // After the close this pointer serves only as the context that identifies the timer. Clearing
    // cache keeps TearDown() from closing it a second time.
    DICT_CACHE *closed = cache;
    ASSERT_EQ(next_step(closed), 0);
    dict_cache_close(cache);
    cache = nullptr;
    EXPECT_EQ(event_cancel_timer(dict_cache_clean_event, closed), -1);
}

TEST_F(dict_cache_test, unavailable_table_ends_every_run_with_an_error) {
    // The directory does not exist, so O_CREAT cannot help, yet the open still returns a handle.
    // Its lookups fail with DICT_ERR_RETRY, which tells an unavailable table from an absent key.
    DICT_CACHE *broken =
        dict_cache_open("btree:/nonexistent/cache", O_RDWR | O_CREAT, DICT_FLAG_REPLACE);
    EXPECT_EQ(dict_cache_lookup(broken, "k"), nullptr);
    EXPECT_EQ(broken->error, DICT_ERR_RETRY);
    dict_cache_control(broken, CA_DICT_CACHE_CTL_INTERVAL(300),
                       CA_DICT_CACHE_CTL_VALIDATOR(keep_marked), CA_DICT_CACHE_CTL_END);
    for (int run = 0; run < 2; run++) {
        log_capture_clear();
        // The first run is due at once, having no completion time to wait for. A failed run is
        // followed by a wait of the full interval, 300 seconds, not by an immediate retry.
        EXPECT_EQ(next_step(broken), run == 0 ? 0 : 300);
        dict_cache_clean_event(EVENT_TIMEOUT, broken);
        std::vector<std::string> logged = logged_labelled();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "warning: btree:/nonexistent/cache: cache cleanup scan "
                                 "terminated due to error");
        EXPECT_EQ(next_step(broken), 300);
    }
    EXPECT_TRUE(validated.empty());
    dict_cache_close(broken);
}

TEST_F(dict_cache_test, bad_requests_panic) {
    // Zero is a valid interval, which stops the cleanup; a negative one is refused. Each request
    // gets its own child because the first panic ends the process.
    child_result r = run_in_child(
        [&] { dict_cache_control(cache, CA_DICT_CACHE_CTL_INTERVAL(-1), CA_DICT_CACHE_CTL_END); });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("bad dbm:" + tmp.file("cache") + " cache cleanup interval -1"),
              std::string::npos);
    r = run_in_child([&] { dict_cache_control(cache, 9, 0); });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("panic: dict_cache_control: bad command: 9"), std::string::npos);
}
