/*
 * Exercises lookup lists end to end: creation from a text of table names, searches in list order,
 * the error state after a search, and the release of shared tables. Most cases use two small text
 * tables whose values name the table they came from, so an answer shows where the search stopped.
 * Log capture serves as a second probe, because tables opened with the debug flag log their
 * lookups. Tests that change a global switch put it back before they end.
 */
#include "dict.h"
#include "log_capture.h"
#include "maps.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <utime.h>

namespace {

// A table file that is not being written any more, so it is read at once.
void write_table(const std::string &path, const std::string &content) {
    write_file(path, content);
    // Puts both times a minute into the past.
    struct utimbuf ut = {.actime = time(nullptr) - 60, .modtime = time(nullptr) - 60};
    if (utime(path.c_str(), &ut) != 0)
        abort();
}

// Both tables hold alpha and only the second holds beta, so alpha tests precedence and beta tests
// whether the search reaches the second table.
class maps_test : public ::testing::Test {
protected:
    temp_dir dir;
    std::string first, second;

    void SetUp() override {
        log_capture_start();
        first = "texthash:" + dir.file("first");
        second = "texthash:" + dir.file("second");
        write_table(dir.file("first"), "alpha from-first\n");
        write_table(dir.file("second"), "alpha from-second\nbeta from-second\n");
    }
};

// Turns a null result into "(null)", so that hits and misses can both be compared as strings.
std::string found(MAPS *maps, const char *key, int flags = 0) {
    const char *value = maps_find(maps, key, flags);
    return value ? value : "(null)";
}

} // namespace

TEST_F(maps_test, first_answer_wins_in_list_order) {
    // Mixes the separators: comma, space and tab between the names, CR and LF at the end. A run of
    // them counts as one break, hence two entries and no empty name.
    MAPS *maps = maps_create("test_maps", (first + ", \t" + second + "\r\n").c_str(), 0);
    EXPECT_EQ(maps->argv->argc, 2);
    EXPECT_EQ(found(maps, "alpha"), "from-first");
    EXPECT_EQ(found(maps, "beta"), "from-second");
    EXPECT_EQ(found(maps, "gamma"), "(null)");
    EXPECT_EQ(maps->error, 0);
    maps_free(maps);
}

TEST_F(maps_test, empty_list_and_empty_key_find_nothing) {
    MAPS *none = maps_create("test_maps", " , ", 0);
    EXPECT_EQ(none->argv->argc, 0);
    EXPECT_EQ(found(none, "alpha"), "(null)");
    EXPECT_EQ(none->error, 0);
    maps_free(none);

    // The debug flag makes a lookup leave a log line, so an empty log shows that no table was
    // asked.
    MAPS *maps = maps_create("test_maps", first.c_str(), DICT_FLAG_DEBUG);
    log_capture_clear();
    // A planted error: maps_find() must clear it even when the key is empty and no search takes
    // place.
    maps->error = 5;
    EXPECT_EQ(found(maps, ""), "(null)");
    EXPECT_EQ(maps->error, 0);
    EXPECT_TRUE(logged_texts().empty()) << "the empty key reached a table";
    maps_free(maps);
}

TEST_F(maps_test, lookup_error_stops_the_search) {
    // The failing table stands first. The second one does hold beta, so a null result shows that
    // the search ended at the error.
    MAPS *maps = maps_create("test_maps", ("fail:down " + second).c_str(), 0);
    EXPECT_EQ(found(maps, "beta"), "(null)");
    EXPECT_EQ(maps->error, DICT_ERR_RETRY);
    EXPECT_EQ(last_logged(), "fail:down lookup error for \"beta\"");
    EXPECT_EQ(found(maps, ""), "(null)");
    EXPECT_EQ(maps->error, 0);
    maps_free(maps);
}

TEST_F(maps_test, empty_value_stops_the_search_with_an_error) {
    MAPS *maps = maps_create("test_maps", ("internal:empty " + second).c_str(), 0);
    // The registry name in argv reaches the same open table that the list uses, which lets the
    // test plant an empty value in it.
    ASSERT_EQ(dict_update(maps->argv->argv[0], "beta", ""), DICT_STAT_SUCCESS);
    log_capture_clear();
    EXPECT_EQ(found(maps, "beta"), "(null)");
    EXPECT_EQ(maps->error, DICT_ERR_RETRY);
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{"test_maps lookup of beta returns an empty string result",
                                        "test_maps should return NO RESULT in case of NOT FOUND"}));
    maps_free(maps);
}

TEST_F(maps_test, flag_filter_skips_tables_without_a_lookup) {
    MAPS *maps = maps_create("test_maps", (first + " " + second).c_str(), DICT_FLAG_DEBUG);
    log_capture_clear();
    // The text tables lack the pattern flag, so both are passed over; that counts as not found,
    // not as an error.
    EXPECT_EQ(found(maps, "alpha", DICT_FLAG_PATTERN), "(null)");
    EXPECT_EQ(maps->error, 0);
    EXPECT_TRUE(logged_texts().empty()) << "a skipped table was consulted";
    // The tables carry DICT_FLAG_FIXED, and one matching bit of the two lets them take part.
    EXPECT_EQ(found(maps, "alpha", DICT_FLAG_FIXED | DICT_FLAG_PATTERN), "from-first");
    maps_free(maps);
}

TEST_F(maps_test, shared_tables_are_counted_and_closed_by_the_last_list) {
    // The same table twice with the same flags: one registry name, two
    // references, two lookups for a miss.
    MAPS *twice = maps_create("test_maps", (first + "," + first).c_str(), DICT_FLAG_DEBUG);
    ASSERT_EQ(twice->argv->argc, 2);
    std::string reg_name = twice->argv->argv[0];
    EXPECT_EQ(reg_name, twice->argv->argv[1]);
    EXPECT_EQ(reg_name, first + "(0,debug)");
    log_capture_clear();
    // Both entries lead to the same table, which is asked once per entry on a miss, hence two
    // debug lines.
    EXPECT_EQ(found(twice, "nothing"), "(null)");
    EXPECT_EQ(logged_texts(MSG_INFO).size(), 2u);

    // Other flags: another open table.
    MAPS *other = maps_create("other_maps", first.c_str(), DICT_FLAG_FOLD_FIX);
    EXPECT_NE(std::string(other->argv->argv[0]), reg_name);
    EXPECT_NE(dict_handle(other->argv->argv[0]), dict_handle(reg_name.c_str()));
    maps_free(other);

    MAPS *once = maps_create("test_maps", first.c_str(), DICT_FLAG_DEBUG);
    // Gives back the two references of this list; the one taken by the other list keeps the table
    // open.
    maps_free(twice);
    EXPECT_NE(dict_handle(reg_name.c_str()), nullptr) << "closed while still in use";
    EXPECT_EQ(found(once, "alpha"), "from-first");
    maps_free(once);
    EXPECT_EQ(dict_handle(reg_name.c_str()), nullptr);
}

TEST_F(maps_test, unavailable_table_fails_its_lookups) {
    // With this set, opening a missing file yields a table whose lookups fail, so the error shows
    // up in maps_find() and not in maps_create(). It is global and is reset below.
    dict_allow_surrogate = 1;
    MAPS *maps = maps_create("test_maps", ("texthash:" + dir.file("missing")).c_str(), 0);
    EXPECT_EQ(found(maps, "alpha"), "(null)");
    EXPECT_EQ(maps->error, DICT_ERR_RETRY);
    maps_free(maps);
    dict_allow_surrogate = 0;
}

// A table type that drops the flags it was asked for.
DICT *flagless_open(const char *name, int, int) {
    // The requested flags are ignored here, so the table has just those that dict_alloc() gives
    // it.
    DICT *dict = dict_alloc("flagless", name, sizeof(DICT));
    dict->close = dict_free;
    return dict;
}

TEST(maps_death, table_without_the_requested_flag_panics) {
    // Echoes log text, so that EXPECT_DEATH can match the panic message on the standard error of
    // its child process.
    log_capture_start(log_echo::text);
    dict_open_register("flagless", flagless_open);
    // The message is in octal: 020 is what the table has, 0100 is the DICT_FLAG_LOCK that was
    // asked for.
    EXPECT_DEATH(maps_create("test_maps", "flagless:x", DICT_FLAG_LOCK),
                 "maps_create: map flagless:x has flags 020, want flags 0100");
}

TEST_F(maps_test, verbose_lookups_hide_the_values_of_secret_tables) {
    MAPS *maps = maps_create("smtp_sasl_password_maps", "internal:secrets", DICT_FLAG_SECRET);
    ASSERT_EQ(dict_update(maps->argv->argv[0], "relay.example.com", "hunter2"), DICT_STAT_SUCCESS);
    log_capture_clear();
    // Verbose only around the lookup, so the captured log holds just its line. The caller gets the
    // real value while the log shows "(secret)".
    msg_verbose = 1;
    EXPECT_EQ(found(maps, "relay.example.com"), "hunter2");
    msg_verbose = 0;
    EXPECT_EQ(logged_texts(MSG_INFO),
              std::vector<std::string>({"maps_find: smtp_sasl_password_maps: "
                                        "internal:secrets(0,secret): relay.example.com = "
                                        "(secret)"}));
    maps_free(maps);
}
