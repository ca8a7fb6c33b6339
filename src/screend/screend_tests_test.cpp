// Cache values: parsing against a time, formatting for storage, the
// cleaning's validator and the latency warning.
#include "fake_clock.h"
#include "log_capture.h"
#include "screend.h"
#include "vstring.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Runs the cache-value functions on fixed inputs, with the enabled tests chosen through global
// settings that outlast a case. The value tests call enable(), fill or parse a GVS_STATE and
// compare its flags, stamps or text. Parsing takes its time as an argument, while the validator
// and delay tests install fake_timeval() in gvs_cache_clock and so follow the fake clock. A value
// holds six fields separated by semicolons, in the order pregr, dnsbl, pipel, nsmtp, barlf, penal.
constexpr time_t NOW = 1700000000;
constexpr time_t DAY = 86400;

// enable() leaves pointers to these arrays in the settings, so they have to outlive the test that
// set them.
char empty_text[] = "";
char banner_text[] = "mx ESMTP";
char sites_text[] = "list.example";

// Which tests are enabled for one case.
struct Enabled {
    bool pregr = false, dnsbl = false, pipel = false, nsmtp = false, barlf = false;
};

// Assigns all five settings on each call, so a test switched on by one case cannot leak into the
// next.
void enable(const Enabled &e) {
    var_gvs_greet_banner = e.pregr ? banner_text : empty_text;
    var_gvs_dnsbl_sites = e.dnsbl ? sites_text : empty_text;
    var_gvs_pipel_enable = e.pipel;
    var_gvs_nsmtp_enable = e.nsmtp;
    var_gvs_barlf_enable = e.barlf;
}

std::string flag_names(int flags) {
    return gvs_print_state_flags(flags, "test");
}

TEST(gvs_parse_tests, flags_and_stamps_from_a_value) {
    std::string later = std::to_string(NOW + 100), past = std::to_string(NOW - 100);

    struct Case {
        const char *what;
        Enabled on;
        std::string value;
        const char *flags;
        time_t stamps[6];
    } cases[] = {
        {"never passed pregreet",
         {.pregr = true},
         "0;1;1;1;1;1",
         "NEW|PREGR_TODO",
         {0, 1, 1, 1, 1, 1}},
        {"one expired field, the rest missing",
         {.pregr = true},
         past,
         "PREGR_TODO",
         {NOW - 100, 1, 1, 1, 1, 1}},
        {"every enabled stamp valid",
         {.pregr = true, .dnsbl = true},
         later + ";" + later + ";1;1;1;7",
         "0",
         {NOW + 100, NOW + 100, 1, 1, 1, 7}},
        {"a stamp equal to now is still valid",
         {.pregr = true},
         std::to_string(NOW),
         "0",
         {NOW, 1, 1, 1, 1, 1}},
        {"empty value is six 1s",
         {.pregr = true, .pipel = true},
         "",
         "PREGR_TODO|PIPEL_TODO",
         {1, 1, 1, 1, 1, 1}},
        {"no number at all", {.dnsbl = true}, "junk", "DNSBL_TODO", {1, 1, 1, 1, 1, 1}},
        {"garbage ends the parse",
         {.pregr = true, .dnsbl = true},
         later + ";x;0",
         "DNSBL_TODO",
         {NOW + 100, 1, 1, 1, 1, 1}},
        {"a disabled test that never passed makes the client new only",
         {},
         "1;0;1;1;1;1",
         "NEW",
         {1, 0, 1, 1, 1, 1}},
        {"dialogue tests",
         {.pipel = true, .nsmtp = true, .barlf = true},
         "1;1;" + past + ";" + later + ";0",
         "NEW|PIPEL_TODO|BARLF_TODO",
         {1, 1, NOW - 100, NOW + 100, 0, 1}},
        {"extra fields are ignored",
         {.pregr = true},
         later + ";1;1;1;1;9;5",
         "0",
         {NOW + 100, 1, 1, 1, 1, 9}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        enable(c.on);
        GVS_STATE state{};
        state.flags = GVS_FLAG_NOFORWARD; // replaced, not merged
        gvs_parse_tests(&state, c.value.c_str(), NOW);
        EXPECT_EQ(flag_names(state.flags), c.flags);
        time_t got[6] = {state.pregr_stamp, state.dnsbl_stamp, state.pipel_stamp,
                         state.nsmtp_stamp, state.barlf_stamp, state.penal_stamp};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(got[i], c.stamps[i]) << "field " << i + 1;
    }
}

// A disabled test that never passed is stored as 1, since a 0 would make the parser call the
// client NEW. A nonzero stamp is kept even when its test is off, and the sixth field keeps its 0.
TEST(gvs_print_tests, disabled_tests_store_one_and_the_rest_round_trips) {
    struct Case {
        const char *what;
        Enabled on;
        time_t stamps[6];
        const char *value;
    } cases[] = {
        {"new client passed pregreet",
         {.pregr = true},
         {NOW + DAY, 0, 0, 0, 0, 0},
         "1700086400;1;1;1;1;0"},
        {"enabled tests keep 0",
         {.pregr = true, .dnsbl = true, .barlf = true},
         {NOW + DAY, 0, 0, 0, 0, 0},
         "1700086400;0;1;1;0;0"},
        {"disabled stamps that passed before are kept",
         {.pregr = true},
         {NOW, 5, 0, 9, 1, 3},
         "1700000000;5;1;9;1;3"},
    };

    VSTRING *buf = vstring_alloc(10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        enable(c.on);
        GVS_STATE state{};
        // Without a pass or update flag gvs_print_tests() panics, as the next test shows.
        state.flags = GVS_FLAG_PREGR_PASS;
        state.pregr_stamp = c.stamps[0], state.dnsbl_stamp = c.stamps[1];
        state.pipel_stamp = c.stamps[2], state.nsmtp_stamp = c.stamps[3];
        state.barlf_stamp = c.stamps[4], state.penal_stamp = c.stamps[5];
        EXPECT_STREQ(gvs_print_tests(buf, &state), c.value);
        GVS_STATE again{};
        gvs_parse_tests(&again, vstring_str(buf), NOW - 1);
        // The first and last stamps are compared because a disabled test's 0 comes back as 1 and
        // would not match.
        EXPECT_EQ(again.pregr_stamp, state.pregr_stamp);
        EXPECT_EQ(again.penal_stamp, state.penal_stamp);
    }
    vstring_free(buf);
}

TEST(gvs_print_tests, a_session_with_nothing_to_save_panics) {
    enable({.pregr = true});
    GVS_STATE state{};
    state.flags = GVS_FLAG_NEW | GVS_FLAG_PREGR_TODO;
    VSTRING *buf = vstring_alloc(10);
    // EXPECT_DEATH runs the call in a child process, so buf and state can still be used below.
    EXPECT_DEATH(gvs_print_tests(buf, &state), "attempt to save a no-update record");
    state.flags = GVS_FLAG_PENAL_UPDATE;
    EXPECT_STREQ(gvs_print_tests(buf, &state), "0;1;1;1;1;0");
    vstring_free(buf);
}

TEST(gvs_new_tests, new_client_has_every_enabled_test_to_do) {
    enable({.dnsbl = true, .nsmtp = true});
    GVS_STATE state{};
    // A leftover stamp, to show that the old value is cleared.
    state.pregr_stamp = 5;
    gvs_new_tests(&state);
    EXPECT_EQ(flag_names(state.flags), "NEW|DNSBL_TODO|NSMTP_TODO");
    EXPECT_EQ(state.pregr_stamp, 0);
}

TEST(gvs_all_passed, pass_flags_must_equal_the_tests_to_do) {
    EXPECT_TRUE(gvs_all_passed(GVS_FLAG_PREGR_TODO | GVS_FLAG_PREGR_PASS));
    EXPECT_FALSE(gvs_all_passed(GVS_FLAG_PREGR_TODO | GVS_FLAG_DNSBL_TODO | GVS_FLAG_PREGR_PASS));
    EXPECT_FALSE(gvs_all_passed(0));
    EXPECT_TRUE(gvs_all_passed(
        static_cast<int>(GVS_FLAG_BARLF_TODO | GVS_FLAG_BARLF_PASS | GVS_FLAG_BARLF_SKIP)));
}

void fake_timeval(struct timeval *tv) {
    tv->tv_sec = fake_clock_now();
    tv->tv_usec = 0;
}

// With 7 days of retention, a pregreet stamp 8 days old gives 0 (drop) although the dnsbl stamp
// has a day to run; one 6 days old is kept.
TEST(gvs_cache_validator, drops_an_entry_once_a_stamp_is_older_than_the_retention) {
    gvs_cache_clock = fake_timeval;
    var_gvs_cache_ret = 7 * DAY;
    enable({.pregr = true, .dnsbl = true});
    time_t now = fake_clock_now();
    std::string valid = std::to_string(now + DAY);
    std::string expired8 = std::to_string(now - 8 * DAY) + ";" + valid;
    std::string expired6 = std::to_string(now - 6 * DAY) + ";" + valid;
    EXPECT_EQ(gvs_cache_validator("127.0.0.2", expired8.c_str(), nullptr), 0);
    EXPECT_NE(gvs_cache_validator("127.0.0.2", expired6.c_str(), nullptr), 0);
    // A disabled test's old stamp does not count.
    enable({.dnsbl = true});
    EXPECT_NE(gvs_cache_validator("127.0.0.2", expired8.c_str(), nullptr), 0);
}

// Lookups and updates have separate averages but share the one-minute limit on warnings. Four
// samples of 250 ms take the lookup average from 0 to about 86 ms, which is not yet reported.
TEST(gvs_cache_note_delay, warns_above_the_average_at_most_once_a_minute) {
    gvs_cache_clock = fake_timeval;
    log_capture_start();
    auto count = [](const std::string &text) {
        int n = 0;
        for (const std::string &line : logged_labelled())
            n += line.find(text) != std::string::npos;
        return n;
    };
    // The average moves a tenth of the way: slow accesses take a while to show.
    for (int i = 0; i < 4; i++)
        gvs_cache_note_delay("gvs_cache_lookup", "dbm:/x", 0, 250);
    EXPECT_EQ(count("average delay"), 0);
    for (int i = 0; i < 10; i++)
        gvs_cache_note_delay("gvs_cache_lookup", "dbm:/x", 0, 250);
    EXPECT_EQ(count("warning: gvs_cache_lookup: dbm:/x lookup average delay is"), 1);
    fake_clock_advance(30);
    // Brings the update average to 500 ms, but the lookup warning is 30 seconds old and holds this
    // one back.
    gvs_cache_note_delay("gvs_cache_update", "dbm:/x", 1, 5000);
    EXPECT_EQ(count("average delay"), 1);
    fake_clock_advance(31);
    // Now 61 seconds have passed, and the average moves from 500 by a tenth of 4500 to 950 ms.
    gvs_cache_note_delay("gvs_cache_update", "dbm:/x", 1, 5000);
    EXPECT_EQ(count("warning: gvs_cache_update: dbm:/x update average delay is 950 ms"), 1);
}

} // namespace
