/*
 * Checks the level names in both directions, from word to code against literal numbers, so that
 * renumbering the constants would fail here.
 */
#include "tls_level.h"

#include <gtest/gtest.h>

TEST(TlsLevel, WordsAndCodes) {
    // Words match whole and in exact case, so "encrypt " with its trailing blank gives -2.
    const struct {
        const char *word;
        int code;
    } cases[] = {
        {"none", 0},   {"may", 1},    {"encrypt", 2},   {"fingerprint", 3},
        {"verify", 4}, {"secure", 5}, {"Encrypt", -2},  {"MAY", -2},
        {"", -2},      {"dane", -2},  {"encrypt ", -2},
    };

    for (const auto &c : cases)
        EXPECT_EQ(tls_level_lookup(c.word), c.code) << '"' << c.word << '"';
}

TEST(TlsLevel, CodesBackToWords) {
    EXPECT_STREQ(str_name_code(tls_level_table, TLS_LEV_ENCRYPT), "encrypt");
    EXPECT_STREQ(str_name_code(tls_level_table, TLS_LEV_SECURE), "secure");
}
