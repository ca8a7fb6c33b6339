// dsn_mask_test.cpp - NOTIFY and RET keywords.
#include "dsn_mask.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(dsn_mask, notify_mask_of_values) {
    log_capture_start();

    struct {
        const char *text;
        int want;
        const char *warning;
    } cases[] = {
        {"success, delay", 10, nullptr},
        {"NEVER", 1, nullptr},
        {"SUCCESS,FAILURE,DELAY", 14, nullptr},
        {"failure\r\n", 4, nullptr},
        {"NEVER,SUCCESS", 0, nullptr},
        {"", 0, nullptr},
        {"SUCCESS,SOMETIMES", 0,
         "unknown DSN NOTIFY command value \"SOMETIMES\" in \"SUCCESS,SOMETIMES\""},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        EXPECT_EQ(dsn_notify_mask(c.text), c.want) << c.text;
        if (c.warning) {
            EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(logged_texts(MSG_WARN).empty()) << c.text;
        }
    }
}

TEST(dsn_mask, notify_str_in_table_order) {
    EXPECT_STREQ(dsn_notify_str(0), "");
    EXPECT_STREQ(dsn_notify_str(DSN_NOTIFY_NEVER), "NEVER");
    EXPECT_STREQ(dsn_notify_str(DSN_NOTIFY_DELAY | DSN_NOTIFY_SUCCESS), "SUCCESS,DELAY");
    EXPECT_STREQ(dsn_notify_str(15), "NEVER,SUCCESS,FAILURE,DELAY");
    log_capture_start(log_echo::text, MSG_FATAL);
    EXPECT_EXIT(dsn_notify_str(0x10), ::testing::ExitedWithCode(1), "unknown DSN NOTIFY command");
}

TEST(dsn_mask, notify_ok) {
    for (int mask : {0, 1, 2, 4, 8, 6, 14})
        EXPECT_TRUE(dsn_notify_ok(mask)) << mask;
    for (int mask : {3, 9, 15, 16, 18})
        EXPECT_FALSE(dsn_notify_ok(mask)) << mask;
}

TEST(dsn_mask, ret_codes) {
    struct {
        const char *text;
        int want;
    } cases[] = {{"FULL", 1}, {"hdrs", 2}, {"Full", 1}, {"HEADERS", 0}, {"", 0}};

    for (const auto &c : cases)
        EXPECT_EQ(dsn_ret_code(c.text), c.want) << c.text;
    EXPECT_STREQ(dsn_ret_str(DSN_RET_FULL), "FULL");
    EXPECT_STREQ(dsn_ret_str(DSN_RET_HDRS), "HDRS");
    log_capture_start(log_echo::text, MSG_PANIC);
    EXPECT_DEATH(dsn_ret_str(0), "dsn_ret_str: unknown code 0");
}

} // namespace
