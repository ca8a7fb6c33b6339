/*
 * Checks that header names are found whatever their case and despite blanks before the colon, that
 * near misses are not, and that text without a colon ends the process.
 */
#include "header_opts.h"

#include <gtest/gtest.h>
#include <string>

TEST(header_opts, find_ignores_case_and_blanks_before_the_colon) {
    // The numeric flags pin the bit values: 0x1d is DROP, RECIPIENT, RESENT and EXTRACT together,
    // 0x14 is RECIPIENT and EXTRACT.
    struct {
        const char *text;
        int type; // 0: unknown
        int flags;
    } cases[] = {
        {"content-type  : text/plain", HDR_CONTENT_TYPE, HDR_BIT_MIME},
        {"CONTENT-TRANSFER-ENCODING:\t8bit", HDR_CONTENT_TRANSFER_ENCODING, HDR_BIT_MIME},
        {"Resent-Bcc: x", HDR_RESENT_BCC, 0x1d},
        {"From:", HDR_FROM, HDR_BIT_SENDER},
        {"Return-Path:<>", HDR_RETURN_PATH, HDR_BIT_DROP | HDR_BIT_SENDER},
        {"To\t : a", HDR_TO, 0x14},
        {"X-Mailer: x", 0, 0},
        {"Fro: x", 0, 0},
        {"From-X: x", 0, 0},
        {": x", 0, 0},
    };

    for (const auto &c : cases) {
        const HEADER_OPTS *opts = header_opts_find(c.text);
        if (c.type == 0) {
            EXPECT_EQ(opts, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(opts, nullptr) << c.text;
        EXPECT_EQ(opts->type, c.type) << c.text;
        EXPECT_EQ(opts->flags, c.flags) << c.text;
    }
    EXPECT_STREQ(header_opts_find("mime-version: 1.0")->name, "MIME-Version");
}

TEST(header_opts_death, no_colon_panics) {
    EXPECT_DEATH(header_opts_find("Subject"), "header_opts_find: no colon in header: Subject");
}
