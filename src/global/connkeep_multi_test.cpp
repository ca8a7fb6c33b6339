// connkeep_multi_test.cpp - the in-memory connection cache with real
// descriptors and the event loop's clock stepped by the test.
#include "connkeep_multi.h"
#include "events.h"
#include "events_private.h"
#include "log_capture.h"
#include "vstring.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Global because event_clock takes a plain function, which has no access to the fixture.
time_t fake_now;

time_t fake_clock() {
    return fake_now;
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// A connection stand-in: one end of a pipe; the other end is closed.
int new_fd() {
    int fds[2];
    if (pipe(fds) < 0)
        abort();
    close(fds[1]);
    return fds[0];
}

// Time moves only when a test changes fake_now, so expiry can be checked to the second without
// waiting.
class connkeep_multi_test : public ::testing::Test {
protected:
    CONNKEEP *cache = nullptr;
    VSTRING *dest_prop = vstring_alloc(10);
    VSTRING *endp_prop = vstring_alloc(10);

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        fake_now = 2000000;
        event_clock(fake_clock);
        cache = connkeep_multi_create();
    }

    void TearDown() override {
        if (cache != nullptr)
            connkeep_free(cache);
        vstring_free(dest_prop);
        vstring_free(endp_prop);
        event_clock(nullptr);
        // Global state: a test that turns it on must not affect the next one.
        msg_verbose = 0;
    }

    CONNKEEP_SIZE size() {
        CONNKEEP_SIZE sz;
        connkeep_size(cache, &sz);
        return sz;
    }

    // Moving the clock expires nothing by itself. Timers that are due run in the single pass made
    // here, which does not wait.
    void pass_at(time_t when) {
        fake_now = when;
        event_loop(0);
    }
};

// Three connections share one label, so endp_count stays 1 until the last is taken and then drops
// to 0.
TEST_F(connkeep_multi_test, newest_connection_first_and_the_label_goes_with_the_last) {
    int fds[3] = {new_fd(), new_fd(), new_fd()};
    for (int i = 0; i < 3; i++)
        connkeep_save_endp(cache, 10, "192.0.2.1:25", ("p" + std::to_string(i)).c_str(), fds[i]);
    EXPECT_EQ(size().sess_count, 3);
    EXPECT_EQ(size().endp_count, 1);
    // Counts down because the connection saved last is found first.
    for (int i = 2; i >= 0; i--) {
        EXPECT_EQ(connkeep_find_endp(cache, "192.0.2.1:25", endp_prop), fds[i]);
        EXPECT_EQ(vstring_str(endp_prop), "p" + std::to_string(i));
        EXPECT_TRUE(is_open(fds[i])) << "a handed-out descriptor is the caller's";
    }
    EXPECT_EQ(size().endp_count, 0) << "label still there after the third find";
    EXPECT_EQ(size().sess_count, 0);
    EXPECT_EQ(connkeep_find_endp(cache, "192.0.2.1:25", endp_prop), -1);
    for (int fd : fds)
        close(fd);
}

// The second entry is saved with a ttl of 5. It survives the pass 4 seconds later and goes at the
// next, one second on.
TEST_F(connkeep_multi_test, expiry_closes_cached_descriptors_at_the_next_pass) {
    int now_fd = new_fd(), later_fd = new_fd();
    connkeep_save_endp(cache, 0, "192.0.2.1:25", "p", now_fd);
    connkeep_save_endp(cache, 5, "192.0.2.2:25", "p", later_fd);
    // Even with a ttl of 0 the save itself closes nothing. That waits for the event pass.
    EXPECT_TRUE(is_open(now_fd));
    pass_at(fake_now);
    EXPECT_FALSE(is_open(now_fd));
    EXPECT_EQ(size().endp_count, 1);
    pass_at(fake_now + 4);
    EXPECT_TRUE(is_open(later_fd));
    pass_at(fake_now + 1);
    EXPECT_FALSE(is_open(later_fd));
    EXPECT_EQ(size().endp_count, 0);
    EXPECT_EQ(size().sess_count, 0);
}

TEST_F(connkeep_multi_test, destinations_refresh_the_same_pair_and_try_the_newest_first) {
    // The log message is how the test sees that the second save renewed an entry and did not add
    // one.
    msg_verbose = 1;
    time_t start = fake_now;
    connkeep_save_dest(cache, 5, "example.com", "dp1", "192.0.2.1:25");
    // The clock moves without an event pass. The renewal sets dp1 to expire at start + 8 in place
    // of start + 5, and dp2, saved at the same moment, is due then too.
    fake_now = start + 3;
    connkeep_save_dest(cache, 5, "example.com", "dp1", "192.0.2.1:25");
    EXPECT_EQ(last_logged(), "connkeep_multi_save_dest: dest_label=example.com -> dest_prop=dp1 "
                             "endp_label=192.0.2.1:25 (refreshed)");
    connkeep_save_dest(cache, 5, "example.com", "dp2", "192.0.2.1:25");
    msg_verbose = 0;

    int fd1 = new_fd(), fd2 = new_fd();
    connkeep_save_endp(cache, 100, "192.0.2.1:25", "ep1", fd1);
    connkeep_save_endp(cache, 100, "192.0.2.1:25", "ep2", fd2);
    // Newest wins twice: dp2 among the destination entries, then ep2 among that endpoint's
    // connections.
    EXPECT_EQ(connkeep_find_dest(cache, "example.com", dest_prop, endp_prop), fd2);
    EXPECT_STREQ(vstring_str(dest_prop), "dp2") << "the newer destination entry";
    EXPECT_STREQ(vstring_str(endp_prop), "ep2");
    close(fd2);

    pass_at(start + 6);
    EXPECT_EQ(size().dest_count, 1) << "the refreshed entry expired at its first time";
    pass_at(start + 8);
    EXPECT_EQ(size().dest_count, 0);
    // The connection ep1 is left. It has its own ttl of 100 and does not depend on the destination
    // that led to it.
    EXPECT_EQ(size().sess_count, 1);
}

TEST_F(connkeep_multi_test, destinations_without_connections_stay) {
    connkeep_save_dest(cache, 100, "example.com", "dp", "192.0.2.1:25");
    connkeep_save_dest(cache, 100, "example.com", "dp", "192.0.2.2:25");
    EXPECT_EQ(connkeep_find_dest(cache, "example.com", dest_prop, endp_prop), -1);
    EXPECT_EQ(connkeep_find_dest(cache, "example.net", dest_prop, endp_prop), -1);
    // One label with two entries counts once, and the failed finds removed nothing.
    EXPECT_EQ(size().dest_count, 1);

    // A connection of the older entry's endpoint is found behind the newer.
    int fd = new_fd();
    connkeep_save_endp(cache, 100, "192.0.2.1:25", "ep", fd);
    EXPECT_EQ(connkeep_find_dest(cache, "example.com", dest_prop, endp_prop), fd);
    close(fd);
    // The connection is used up but both destination entries remain.
    EXPECT_EQ(connkeep_find_dest(cache, "example.com", dest_prop, endp_prop), -1);
    EXPECT_EQ(size().dest_count, 1);
}

// Label "a" is still cached when the cache is freed, so its descriptor is closed. The one under
// "b" was taken before and belongs to the test.
TEST_F(connkeep_multi_test, free_closes_what_is_cached_only) {
    int cached = new_fd(), taken = new_fd();
    connkeep_save_endp(cache, 100, "a", "p", cached);
    connkeep_save_endp(cache, 100, "b", "p", taken);
    connkeep_save_dest(cache, 100, "d", "p", "a");
    EXPECT_EQ(connkeep_find_endp(cache, "b", endp_prop), taken);
    connkeep_free(cache);
    cache = nullptr;
    EXPECT_FALSE(is_open(cached));
    EXPECT_TRUE(is_open(taken));
    close(taken);
    // Goes well past the ttl of 100 that all three entries had.
    pass_at(fake_now + 200); // no timer of a freed entry is left
}

// The check comes before anything is stored. Zero is accepted, so -1 is the nearest refused value.
TEST(connkeep_multi_death, negative_ttl_panics) {
    log_capture_start(log_echo::text);
    CONNKEEP *cache = connkeep_multi_create();
    EXPECT_DEATH(connkeep_save_endp(cache, -1, "a", "p", 0),
                 "connkeep_multi_save_endp: bad ttl: -1");
    EXPECT_DEATH(connkeep_save_dest(cache, -1, "d", "p", "a"),
                 "connkeep_multi_save_dest: bad ttl: -1");
    connkeep_free(cache);
}

} // namespace
