/*
 * Exercises match lists from parsing to freeing: stored patterns, match results, the error field
 * and the logged messages. A made-up table type named "probe" records the keys it is asked for and
 * how often it is opened, which shows the order of lookups and the sharing of tables. Its records
 * are globals, so the fixture clears the keys before each test. Cases that end the process run in
 * a child, whose exit and error output are then checked.
 */
#include "dict.h"
#include "log_capture.h"
#include "match_list.h"
#include "msg.h"
#include "msg_private.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// "probe" tables answer only the key "hit" and record every key they see;
// "probe:pattern" tables declare themselves pattern tables.
std::vector<std::string> probed;
// Not reset between tests, so a test must compare it with an earlier reading.
int probe_opens;

const char *probe_lookup(DICT *dict, const char *key) {
    // Cleared on each lookup, so that a null result counts as "not found" and not as a failure.
    dict->error = DICT_ERR_NONE;
    probed.push_back(key);
    return strcmp(key, "hit") == 0 ? "OK" : nullptr;
}

void probe_close(DICT *dict) {
    dict_free(dict);
}

DICT *probe_open(const char *name, int, int dict_flags) {
    probe_opens++;
    DICT *dict = dict_alloc("probe", name, sizeof(DICT));
    dict->lookup = probe_lookup;
    dict->close = probe_close;
    // The passed flags are kept and one kind is added. Without DICT_FLAG_FIXED, match_hostname()
    // looks up the whole name only.
    dict->flags = dict_flags | (strcmp(name, "pattern") == 0 ? DICT_FLAG_PATTERN : DICT_FLAG_FIXED);
    return dict;
}

class match_list_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        msg_exit_pause(0);
        // The type must be known before a list names a "probe:" table, as tables are opened while
        // the list is parsed.
        dict_open_register("probe", probe_open);
    }

    void SetUp() override {
        log_capture_start(log_echo::labelled);
        probed.clear();
        // Set again for each test, since the missing-file test changes it.
        dict_allow_surrogate = 1;
    }

    temp_dir tmp;
};

int string_match(const char *patterns, const char *subject, int flags = 0) {
    MATCH_LIST *list = match_list_init(flags, patterns, 1, match_string);
    int result = match_list_match(list, subject);
    match_list_free(list);
    return result;
}

int domain_match(const char *patterns, const char *name, int flags) {
    MATCH_LIST *list = match_list_init(flags, patterns, 1, match_hostname);
    int result = match_list_match(list, name);
    match_list_free(list);
    return result;
}

// Copies argc entries, which leaves out the null pointer at the end.
std::vector<std::string> patterns_of(MATCH_LIST *list) {
    return {list->patterns->argv, list->patterns->argv + list->patterns->argc};
}

} // namespace

TEST_F(match_list_test, first_match_decides_polarity) {
    // The first two rows hold the same patterns in opposite order and differ in result. Three "!"
    // act as one, and an empty list matches nothing.
    struct {
        const char *patterns;
        const char *subject;
        int want;
    } cases[] = {
        {"!host1, host1", "host1", 0},
        {"host1, !host1", "HOST1", 1},
        {"!!host1", "host1", 1},
        {"!!!host1 host1", "host1", 0},
        {"other,\tHost1\r\n", "host1", 1},
        {"host2", "host1", 0},
        {"", "host1", 0},
    };

    for (const auto &c : cases)
        EXPECT_EQ(string_match(c.patterns, c.subject), c.want) << c.patterns;
}

TEST_F(match_list_test, comment_in_value_ends_the_list) {
    MATCH_LIST *list = match_list_init(0, "a #b c", 1, match_string);
    // Neither "b" nor the "c" after it becomes a pattern.
    EXPECT_EQ(patterns_of(list), std::vector<std::string>{"a"});
    EXPECT_EQ(logged_labelled(),
              std::vector<std::string>{
                  "warning: match_list_parse: comment at end of line is not supported: #b c"});
    match_list_free(list);
}

TEST_F(match_list_test, pattern_files_apply_their_polarity) {
    std::string inner = tmp.file("inner");
    std::string outer = tmp.file("outer");
    write_file(inner, "deep\n");
    // The outer file is named with "!", so it starts negated: "x" is stored as "!x" and "!y" as
    // "y". The second "!" before the inner file makes "deep" positive again, and "#tail" ends only
    // its own line.
    write_file(outer, "x, !y\n# comment z\n!" + inner + "\nw #tail\n");
    MATCH_LIST *list = match_list_init(0, ("!" + outer + " last").c_str(), 1, match_string);
    EXPECT_EQ(patterns_of(list), (std::vector<std::string>{"!x", "y", "deep", "!w", "last"}));
    // A match on a negated pattern gives 0, the same result as no match.
    EXPECT_EQ(match_list_match(list, "x"), 0);
    EXPECT_EQ(match_list_match(list, "y"), 1);
    EXPECT_EQ(match_list_match(list, "deep"), 1);
    EXPECT_EQ(match_list_match(list, "last"), 1);
    match_list_free(list);
}

// Not an error at creation, in a service or a command: only the tests that
// reach the pattern fail, with a table lookup problem.
TEST_F(match_list_test, missing_pattern_file_fails_every_test_that_reaches_it) {
    std::string missing = tmp.file("missing");
    std::string reason = "open file " + missing + ": " + strerror(ENOENT);
    for (int in_service : {1, 0}) {
        SCOPED_TRACE(in_service ? "service" : "command");
        dict_allow_surrogate = in_service;
        log_capture_clear();
        MATCH_LIST *list = match_list_init(MATCH_FLAG_ERROR_RETURN, ("a " + missing + " b").c_str(),
                                           1, match_string);
        // Creating the list logs nothing; the warnings come with the first lookup.
        EXPECT_EQ(logged_labelled(), std::vector<std::string>{});
        EXPECT_EQ(patterns_of(list),
                  (std::vector<std::string>{"a", "non-existent:" + missing, "b"}));
        // "a" stands before the missing file and matches without reaching it.
        EXPECT_EQ(match_list_match(list, "a"), 1);
        EXPECT_EQ(list->error, 0);
        // "b" is in the list, but the failed lookup before it ends the match.
        EXPECT_EQ(match_list_match(list, "b"), 0);
        EXPECT_EQ(list->error, DICT_ERR_RETRY);
        EXPECT_EQ(logged_labelled(),
                  (std::vector<std::string>{
                      "warning: non-existent:" + missing + " is unavailable. " + reason,
                      "warning: non-existent:" + missing + ": table lookup problem"}));
        match_list_free(list);
        dict_unregister(("non-existent:" + missing).c_str());
    }

    // Without MATCH_FLAG_ERROR_RETURN the test, not the creation, is fatal.
    child_result r = run_in_child([&] {
        dict_allow_surrogate = 0;
        MATCH_LIST *list = match_list_init(0, ("a " + missing).c_str(), 1, match_string);
        printf("created\n");
        // Flushed before the match ends the process, so the output proves that the list was
        // created.
        fflush(stdout);
        match_list_match(list, "b");
    });
    EXPECT_TRUE(r.exited_with(1)) << r.status;
    EXPECT_EQ(r.out, "created\n");
    EXPECT_NE(r.err.find("fatal: non-existent:" + missing + ": table lookup problem"),
              std::string::npos)
        << r.err;
}

TEST_F(match_list_test, fatal_parse_errors) {
    // "!!" is a word of its own, so nothing is left after the signs are removed.
    child_result r = run_in_child([] { match_list_init(0, "a !! b", 1, match_string); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: match_list_parse: no pattern after '!'"), std::string::npos);

    // A file that includes itself ends with a clear message, not a crash.
    std::string loop = tmp.file("loop");
    // The file names itself, so each level opens it again until the depth limit of 10 is reached.
    write_file(loop, "a " + loop + "\n");
    r = run_in_child([&] { match_list_init(0, loop.c_str(), 1, match_string); });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: match_list_parse: pattern file " + loop +
                         ": files included more than 10 levels deep"),
              std::string::npos)
        << r.err;

    // Bad flags panic, so the child dies from SIGABRT and does not exit with status 1.
    r = run_in_child([] { match_list_init(4, "a", 1, match_string); });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_NE(r.err.find("panic: match_list_init: bad flags 0x4"), std::string::npos);
}

TEST_F(match_list_test, domain_patterns_and_implicit_parent) {
    // Without the flag, "example.com" matches only that name. ".example.com" matches names below
    // the domain but not "example.com" itself.
    struct {
        const char *pattern;
        const char *name;
        int flags;
        int want;
    } cases[] = {
        {"example.com", "mail.example.com", MATCH_FLAG_IMPLICIT_PARENT, 1},
        {"example.com", "MAIL.Example.COM", MATCH_FLAG_IMPLICIT_PARENT, 1},
        {"example.com", "badexample.com", MATCH_FLAG_IMPLICIT_PARENT, 0},
        {"example.com", "example.com", MATCH_FLAG_IMPLICIT_PARENT, 1},
        {"example.com", ".example.com", MATCH_FLAG_IMPLICIT_PARENT, 1},
        {"example.com", "xexample.com", MATCH_FLAG_IMPLICIT_PARENT, 0},
        {"example.com", "mail.example.com", 0, 0},
        {".example.com", "mail.example.com", 0, 1},
        {".example.com", "example.com", 0, 0},
        {".example.com", "badexample.com", 0, 0},
        {".example.com", ".example.com", 0, 1},
    };

    for (const auto &c : cases)
        EXPECT_EQ(domain_match(c.pattern, c.name, c.flags), c.want)
            << c.pattern << " " << c.name << " " << c.flags;
}

TEST_F(match_list_test, parent_domain_lookups_in_fixed_tables_only) {
    // With implicit parents the keys after the first lose their leading dot. Pattern tables are
    // asked once whatever the flag.
    struct {
        const char *pattern;
        int flags;
        std::vector<std::string> keys;
    } cases[] = {
        {"probe:fixed", 0, {"mail.example.com", ".example.com", ".com"}},
        {"probe:fixed", MATCH_FLAG_IMPLICIT_PARENT, {"mail.example.com", "example.com", "com"}},
        {"probe:pattern", 0, {"mail.example.com"}},
        {"probe:pattern", MATCH_FLAG_IMPLICIT_PARENT, {"mail.example.com"}},
    };

    for (const auto &c : cases) {
        probed.clear();
        // None of the keys is "hit", so the lookups run to the end and the whole sequence is
        // recorded.
        EXPECT_EQ(domain_match(c.pattern, "mail.example.com", c.flags), 0);
        EXPECT_EQ(probed, c.keys) << c.pattern << " " << c.flags;
    }
    // The name itself is the key that the table knows, so the sign of the pattern alone decides
    // the result.
    EXPECT_EQ(domain_match("probe:fixed", "hit", 0), 1);
    EXPECT_EQ(domain_match("!probe:fixed", "hit", 0), 0);
}

TEST_F(match_list_test, lists_share_one_open_table) {
    int opens = probe_opens;
    MATCH_LIST *one = match_list_init(0, "probe:shared", 1, match_string);
    MATCH_LIST *two = match_list_init(0, "x, !probe:shared", 1, match_string);
    // Two lists, one of them with a negated pattern, cause a single open.
    EXPECT_EQ(probe_opens, opens + 1);
    // The "!" belongs to the stored pattern only; the registry name below has none.
    EXPECT_EQ(patterns_of(two), (std::vector<std::string>{"x", "!probe:shared(0,lock|fold_fix)"}));
    DICT *dict = dict_handle("probe:shared(0,lock|fold_fix)");
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(dict->flags & (DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX),
              DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
    EXPECT_EQ(match_list_match(one, "hit"), 1);
    EXPECT_EQ(match_list_match(two, "hit"), 0);
    match_list_free(one);
    match_list_free(two);
    EXPECT_EQ(dict_handle("probe:shared(0,lock|fold_fix)"), dict); // stays registered
}

TEST_F(match_list_test, address_patterns) {
    struct {
        const char *pattern;
        const char *addr;
        int want;
    } cases[] = {
        {"[10.0.0.1]", "10.0.0.1", 1},         {"10.0.0.1", "10.0.0.1", 1},
        {"[10.0.0.1]", "10.0.0.10", 0},        {"10.0.0.0/8", "10.1.2.3", 1},
        {"10.0.0.0/8", "11.1.2.3", 0},         {"[2001:db8::]/32", "2001:db8::5", 1},
        {"[2001:DB8::]/32", "2001:db8::5", 1}, {"[2001:db8::]/32", "10.1.2.3", 0},
        {"[2001:db8::5]", "2001:DB8::5", 1},   {"10.0.0.0/8", "2001:db8::5", 0},
        {"example.com", "10.1.2.3", 0},        {"10.0.0.0/8", "10.1.2.3x", 0},
        {"10.0.0.0/8", "unknown", 0},
    };

    for (const auto &c : cases) {
        MATCH_LIST *list = match_list_init(0, c.pattern, 1, match_hostaddr);
        EXPECT_EQ(match_list_match(list, c.addr), c.want) << c.pattern << " " << c.addr;
        // Patterns of another address family or host names must count as misses, not as errors.
        EXPECT_EQ(list->error, 0);
        match_list_free(list);
    }
    EXPECT_TRUE(logged_labelled().empty());
}

TEST_F(match_list_test, host_list_tries_name_then_address) {
    // The operators take the subjects by position: the first string is the host name, the second
    // the address.
    MATCH_LIST *list = match_list_init(MATCH_FLAG_IMPLICIT_PARENT, "example.com, 10.0.0.0/8", 2,
                                       match_hostname, match_hostaddr);
    EXPECT_EQ(match_list_match(list, "mx.example.com", "192.0.2.1"), 1);
    EXPECT_EQ(match_list_match(list, "unknown", "10.9.9.9"), 1);
    // Each pattern goes through both operators, so the address operator also sees "example.com"
    // and must pass over it quietly.
    EXPECT_EQ(match_list_match(list, "unknown", "192.0.2.1"), 0);
    match_list_free(list);
}

TEST_F(match_list_test, errors_return_at_once_under_error_return) {
    // A bad network pattern stops the test even though a later one matches.
    MATCH_LIST *list =
        match_list_init(MATCH_FLAG_ERROR_RETURN, "10.0.0.0/33, 10.0.0.0/8", 1, match_hostaddr);
    EXPECT_EQ(match_list_match(list, "10.1.2.3"), 0);
    EXPECT_EQ(list->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_labelled().back(), "warning: bad net/mask pattern: \"10.0.0.0/33\"");
    match_list_free(list);

    log_capture_clear();
    list = match_list_init(MATCH_FLAG_ERROR_RETURN, "fail:x, host1", 1, match_string);
    // "host1" would match, but the failing table stands before it.
    EXPECT_EQ(match_list_match(list, "host1"), 0);
    EXPECT_EQ(list->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_labelled(), std::vector<std::string>{"warning: fail:x: table lookup problem"});
    match_list_free(list);

    // Without the flag the same errors end the process.
    child_result r = run_in_child([] {
        // The bad pattern is not noticed when the list is created; the match is what ends the
        // child.
        MATCH_LIST *l = match_list_init(0, "10.0.0.0/33", 1, match_hostaddr);
        match_list_match(l, "10.1.2.3");
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: bad net/mask pattern: \"10.0.0.0/33\""), std::string::npos);
    r = run_in_child([] {
        // Uses match_hostname() here, so the same table error is also checked on its lookup path.
        MATCH_LIST *l = match_list_init(0, "fail:x", 1, match_hostname);
        match_list_match(l, "host1");
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: fail:x: table lookup problem"), std::string::npos);
}
