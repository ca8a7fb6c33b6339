// master_vars_test.cpp - the watch over parameters that need a restart.
#include "log_capture.h"
#include "master_vars.h"
#include "mymalloc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Shared by the tests, so each one resets it before its first check.
int notified;

void count_notice(void) {
    notified++;
}

using texts = std::vector<std::string>;

// Follows one row without the update flag through four checks: save, no change, and the same
// refusal twice.
TEST(master_vars, string_change_is_refused_and_warned_at_every_check) {
    log_capture_start();
    char *value = mystrdup("/var/spool/a");
    MASTER_STR_WATCH table[] = {
        {"queue_directory", &value, nullptr, 0, count_notice},
        {nullptr, nullptr, nullptr, 0, nullptr},
    };
    notified = 0;
    master_str_watch(table); // first value: saved
    master_str_watch(table); // unchanged
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(logged_texts().empty());

    // The saved copy is separate memory, so freeing the old value does not disturb the comparison.
    myfree(value);
    value = mystrdup("/var/spool/b");
    texts warnings = {"ignoring queue_directory parameter value change",
                      "old value: \"/var/spool/a\", new value: \"/var/spool/b\"",
                      "to change queue_directory, stop and start Vantrel"};
    // A refusal that replaced the backup would make the second round silent; equal warnings in
    // both rounds show that it is kept.
    for (int round = 0; round < 2; round++) {
        log_capture_clear();
        master_str_watch(table);
        EXPECT_EQ(logged_texts(MSG_WARN), warnings) << round;
    }
    EXPECT_EQ(std::string(table[0].backup), "/var/spool/a");
    // Still 1 from the first save: a refused change does not call the callback.
    EXPECT_EQ(notified, 1);
    myfree(table[0].backup);
    myfree(value);
}

// Runs updatable rows beside a fixed one that watches the same number.
TEST(master_vars, accepted_changes_notify) {
    log_capture_start();
    char *value = mystrdup("one");
    int number = 1;
    MASTER_STR_WATCH str_table[] = {
        {"s", &value, nullptr, MASTER_WATCH_UPDATE, count_notice},
        {nullptr, nullptr, nullptr, 0, nullptr},
    };
    MASTER_INT_WATCH int_table[] = {
        {"n", &number, 0, MASTER_WATCH_UPDATE, count_notice},
        {"fixed", &number, 0, 0, nullptr},
        {nullptr, nullptr, 0, 0, nullptr},
    };
    notified = 0;
    master_str_watch(str_table);
    master_int_watch(int_table);
    myfree(value);
    value = mystrdup("two");
    number = 2;
    master_str_watch(str_table);
    master_int_watch(int_table);
    // Two updatable rows notify twice each, on the save and on the change, which makes 4. The
    // fixed row has no callback.
    EXPECT_EQ(notified, 4);
    EXPECT_EQ(std::string(str_table[0].backup), "two");
    EXPECT_EQ(int_table[0].backup, 2);
    // The fixed row refuses the change from 1 to 2 and keeps 1, while its neighbour follows the
    // same variable to 2.
    EXPECT_EQ(int_table[1].backup, 1);
    EXPECT_EQ(logged_texts(MSG_WARN),
              (texts{"ignoring fixed parameter value change", "old value: \"1\", new value: \"2\"",
                     "to change fixed, stop and start Vantrel"}));
    // The watch allocated this copy, and the table is local, so the test has to release it.
    myfree(str_table[0].backup);
    myfree(value);
}

} // namespace
