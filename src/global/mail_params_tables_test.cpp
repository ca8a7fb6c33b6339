// mail_params_tables_test.cpp - every parameter table of the mail library
// is consistent, and the check finds the faults it is there for.
#include "mail_conf_table_testing.h"
#include "mail_params_private.h"
#include "tls_params.h"

#include <gtest/gtest.h>

namespace {

// Walks the same tables that mail_params_init() reads, but needs no main.cf and no accounts, since
// only the records are examined.
TEST(mail_params_tables, every_record_is_consistent) {
    const mail_params_tables &tables = mail_params_table_list();
    param_table_check check;

    // A generic lambda, because the six spans have different record types and check.add() is
    // chosen for each.
    auto add_all = [&](auto list) {
        for (auto *table : list)
            check.add(table);
    };
    add_all(tables.str);
    add_all(tables.str_fn);
    add_all(tables.int_tables);
    add_all(tables.long_tables);
    add_all(tables.bool_tables);
    add_all(tables.time_tables);
    // An empty walk would also give an empty problem list; this lower bound makes sure that
    // records were seen.
    EXPECT_GT(check.records(), 80u);
    EXPECT_EQ(check.problems(), std::vector<std::string>{});
}

TEST(mail_params_tables, the_tls_tables_are_consistent) {
    param_table_check check;
    check.add(tls_time_table);
    check.add(tls_bool_table);
    check.add(tls_int_table);
    check.add(tls_str_table);
    check.add(tls_server_time_table);
    check.add(tls_server_bool_table);
    check.add(tls_server_int_table);
    check.add(tls_server_str_table);
    // An exact count, so adding or removing a TLS record means updating this number.
    EXPECT_EQ(check.records(), 44u);
    EXPECT_EQ(check.problems(), std::vector<std::string>{});
}

// Targets for the faulty records below. Two of them are shared on purpose to trigger "target used
// twice".
char *var_a, *var_b;
int var_n, var_t;

TEST(mail_params_tables, check_finds_each_kind_of_fault) {
    // "x" is shorter than 2 and "xyz" longer than 2. "$a$b" gets no length complaint, as its
    // expanded length is not known from the record.
    static const CONFIG_STR_TABLE strings[] = {
        {.name = "a", .defval = "x", .target = &var_a, .min = 2, .max = 0},
        {.name = "b", .defval = "xyz", .target = &var_a, .min = 0, .max = 2},
        {.name = "a", .defval = "$a$b", .target = &var_b, .min = 5, .max = 1},
        {},
    };
    static const CONFIG_INT_TABLE ints[] = {
        {.name = "n", .defval = -1, .target = &var_n, .min = 1, .max = 0},
        {},
    };
    // "100" lacks a unit letter; "2h" is 2 * 3600 = 7200, above the maximum of 3600.
    static const CONFIG_TIME_TABLE times[] = {
        {.name = "t", .defval = "100", .target = &var_t, .min = 0, .max = 0},
        {.name = "u", .defval = "2h", .target = &var_t, .min = 0, .max = 3600},
        {},
    };
    param_table_check check;
    check.add(strings);
    check.add(ints);
    check.add(times);
    // The comparison is ordered: problems appear in the order the tables were added, then record
    // by record.
    EXPECT_EQ(check.problems(), (std::vector<std::string>{
                                    "a: default 1 is out of bounds",
                                    "b: target used twice",
                                    "b: default 3 is out of bounds",
                                    "a: name used twice",
                                    "a: min 5 > max 1",
                                    "n: default -1 is out of bounds",
                                    "t: default is not a number with a unit letter",
                                    "u: target used twice",
                                    "u: default 7200 is out of bounds",
                                }));
}

} // namespace
