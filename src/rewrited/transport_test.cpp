/*
 * Runs the transport table against a scripted dictionary type and a fake clock. The dictionary
 * answers from shared containers and records each key it is asked for, so the tests can check both
 * the results and the order and number of queries. The fixture resets that state before each test,
 * and a test calls open() before lookup(). Opening already queries "*", so a wildcard meant to be
 * cached from the start, or to fail at once, must be set up before open().
 */
#include "dict.h"
#include "events.h"
#include "events_private.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "mail_params.h"
#include "scoped.h"
#include "transport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// "script" tables answer from `entries`, fail for the keys in `failing`
// and record every key; "script:pattern" is a pattern table.
std::map<std::string, std::string> entries;
std::vector<std::string> failing;
std::vector<std::string> seen_fixed;
std::vector<std::string> seen_pattern;

const char *script_lookup(DICT *dict, const char *key) {
    bool pattern = dict->flags & DICT_FLAG_PATTERN;
    (pattern ? seen_pattern : seen_fixed).push_back(key);
    // Cleared on each call, so that an earlier failure does not turn a later miss into an error.
    dict->error = DICT_ERR_NONE;
    // Failures are checked before entries, so a key listed in both fails.
    for (const std::string &bad : failing) {
        if (bad == key) {
            dict->error = DICT_ERR_RETRY;
            return nullptr;
        }
    }
    // Pattern tables only record the key and never match, which lets the search run on to its
    // later keys.
    if (pattern)
        return nullptr;
    auto it = entries.find(key);
    // The result points into the map's own string and is good only until that entry is changed or
    // erased.
    return it == entries.end() ? nullptr : it->second.c_str();
}

void script_close(DICT *dict) {
    dict_free(dict);
}

DICT *script_open(const char *name, int, int dict_flags) {
    DICT *dict = dict_alloc("script", name, sizeof(DICT));
    dict->lookup = script_lookup;
    dict->close = script_close;
    // The part after "script:" picks the kind: "pattern" makes a pattern table, any other name a
    // fixed-string one.
    dict->flags = dict_flags | (strcmp(name, "pattern") == 0 ? DICT_FLAG_PATTERN : DICT_FLAG_FIXED);
    return dict;
}

long count(const std::vector<std::string> &keys, const std::string &key) {
    return std::count(keys.begin(), keys.end(), key);
}

class transport_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dict_open_register("script", script_open); }

    void SetUp() override {
        log_capture_start(log_echo::labelled);
        entries.clear();
        failing.clear();
        seen_fixed.clear();
        seen_pattern.clear();
        saved_delim = var_rcpt_delim;
        var_rcpt_delim = const_cast<char *>("+");
        if (var_double_bounce_sender == nullptr)
            var_double_bounce_sender = const_cast<char *>(DEF_DOUBLE_BOUNCE);
        if (var_par_dom_match == nullptr)
            var_par_dom_match = const_cast<char *>("");
        // The loop pass after the switch makes event_time() start from the fake clock, before
        // open() computes the wildcard's expiry from it.
        saved_clock = event_clock(fake_clock_now);
        event_loop(0);
    }

    void TearDown() override {
        if (info)
            transport_free(info);
        var_rcpt_delim = saved_delim;
        event_clock(saved_clock);
    }

    void open(const char *tables = "script:fixed script:pattern") {
        info = transport_pre_init(VAR_TRANSPORT_MAPS, tables);
        transport_post_init(info);
    }

    // The result of one lookup, "transport nexthop" after the starting
    // pair "old oldhop", or "-" for none.
    std::string lookup(const char *addr) {
        // Starting from known values shows which of the two outputs an entry left alone.
        vstring_ptr channel(vstring_alloc(10));
        vstring_ptr nexthop(vstring_alloc(10));
        vstring_strcpy(channel.get(), "old");
        vstring_strcpy(nexthop.get(), "oldhop");
        if (!transport_lookup(info, addr, strrchr(addr, '@') + 1, channel.get(), nexthop.get()))
            return "-";
        return std::string(vstring_str(channel.get())) + " " + vstring_str(nexthop.get());
    }

    // Lets the event loop see the fake clock's time.
    void advance(int seconds) {
        // Moving the clock is not enough: event_time() gives the time the event loop last saw.
        fake_clock_advance(seconds);
        event_loop(0);
    }

    TRANSPORT_INFO *info = nullptr;
    char *saved_delim = nullptr;
    EVENT_CLOCK_FN saved_clock = nullptr;
};

TEST_F(transport_test, keys_in_order_and_patterns_see_only_the_full_address) {
    open();
    // Drops the "*" query made by open(), leaving just the keys of the lookup below.
    seen_fixed.clear();
    seen_pattern.clear();
    EXPECT_EQ(lookup("u+x@a.b.c"), "-");
    // "*" is missing from the list because the miss cached by open() has not expired.
    EXPECT_EQ(seen_fixed,
              (std::vector<std::string>{"u+x@a.b.c", "u@a.b.c", "a.b.c", ".b.c", ".c"}));
    EXPECT_EQ(seen_pattern, std::vector<std::string>{"u+x@a.b.c"});
    EXPECT_EQ(info->transport_path->error, 0);
}

TEST_F(transport_test, values_update_transport_and_nexthop) {
    entries = {{"a@x.y", ":hop"},
               {"b@x.y", "error"},
               {"c@x.y", "smtp"},
               {"d@x.y", "smtp:[gw]"},
               {"e@x.y", "error:5.1.1 gone"},
               {"f@x.y", ":"}};
    open();
    EXPECT_EQ(lookup("a@x.y"), "old hop");
    EXPECT_EQ(lookup("b@x.y"), "error Address is undeliverable");
    EXPECT_EQ(lookup("c@x.y"), "smtp x.y");
    EXPECT_EQ(lookup("d@x.y"), "smtp [gw]");
    EXPECT_EQ(lookup("e@x.y"), "error 5.1.1 gone");
    // ":" is a hit that changes nothing, so the starting pair comes back instead of "-".
    EXPECT_EQ(lookup("f@x.y"), "old oldhop");
}

TEST_F(transport_test, extension_entries_before_domain_entries) {
    entries = {{"u+ext@x.y", "one:"}, {"u@x.y", "two:"}, {"x.y", "three:"}};
    open();
    EXPECT_EQ(lookup("u+ext@x.y"), "one x.y");
    EXPECT_EQ(lookup("u+other@x.y"), "two x.y");
    EXPECT_EQ(lookup("v@x.y"), "three x.y");
    // The keys tried are "sub.x.y", ".x.y" and ".y"; the entry "x.y" has no leading dot and so
    // covers only the domain itself.
    EXPECT_EQ(lookup("v@sub.x.y"), "-");
}

TEST_F(transport_test, new_wildcard_seen_after_30_seconds_not_per_request) {
    open();
    ASSERT_EQ(count(seen_fixed, "*"), 1);
    entries["*"] = "smtp:[gw]";
    // 29 seconds is within the 30-second life, so both lookups use the cached miss.
    advance(29);
    EXPECT_EQ(lookup("u@x.y"), "-");
    EXPECT_EQ(lookup("v@x.y"), "-");
    EXPECT_EQ(count(seen_fixed, "*"), 1);
    // At 31 seconds the first lookup queries "*" again and the second uses the new cache, which
    // makes two queries in all.
    advance(2);
    EXPECT_EQ(lookup("u@x.y"), "smtp [gw]");
    EXPECT_EQ(lookup("v@x.y"), "smtp [gw]");
    EXPECT_EQ(count(seen_fixed, "*"), 2);

    // A "*" entry without next hop sends to the recipient's domain.
    entries["*"] = "relay";
    // The last refresh, at 31 seconds, set the expiry to 61; the clock now reads 62.
    advance(31);
    EXPECT_EQ(lookup("u@x.y"), "relay x.y");
}

TEST_F(transport_test, failing_wildcard_retried_at_every_lookup) {
    failing = {"*"};
    open();
    ASSERT_EQ(info->wildcard_errno, DICT_ERR_RETRY);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(lookup("u@x.y"), "-");
        EXPECT_EQ(info->transport_path->error, DICT_ERR_RETRY);
    }
    // One query from open() and one from each of the three lookups.
    EXPECT_EQ(count(seen_fixed, "*"), 4);

    // Once "*" answers again, its entry is used at once.
    failing.clear();
    entries["*"] = "smtp";
    // The clock has not moved: the saved error alone forces the new query.
    EXPECT_EQ(lookup("u@x.y"), "smtp x.y");
    EXPECT_EQ(info->transport_path->error, 0);
}

TEST_F(transport_test, lookup_error_stops_the_search) {
    failing = {"u@x.y"};
    entries = {{"x.y", "smtp"}};
    open();
    seen_fixed.clear();
    // The full address misses and the stripped one fails, so the matching "x.y" entry is never
    // asked for.
    EXPECT_EQ(lookup("u+e@x.y"), "-");
    EXPECT_EQ(info->transport_path->error, DICT_ERR_RETRY);
    EXPECT_EQ(seen_fixed, (std::vector<std::string>{"u+e@x.y", "u@x.y"}));
}

} // namespace
