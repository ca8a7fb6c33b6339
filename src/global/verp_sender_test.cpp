/*
 * Runs verp_delims_verify over a table of delimiter strings, where a null reason means accepted.
 * The filter is set by the test itself, so no configuration is read.
 */
#include "mail_params.h"
#include "verp_sender.h"

#include <gtest/gtest.h>

TEST(verp_sender, delimiters_must_be_two_filtered_characters) {
    var_verp_filter = const_cast<char *>("-=+");

    struct {
        const char *delims;
        const char *why;
    } cases[] = {
        {"+=", nullptr},
        {"-+", nullptr},
        {"+", "bad VERP delimiter character count"},
        {"+=-", "bad VERP delimiter character count"},
        {"", "bad VERP delimiter character count"},
        {"x=", "bad first VERP delimiter character"},
        {"+x", "bad second VERP delimiter character"},
    };

    // The delimiters are added to each message, since the loop has one assertion for many cases.
    for (const auto &c : cases) {
        const char *why = verp_delims_verify(c.delims);
        if (c.why == nullptr)
            EXPECT_EQ(why, nullptr) << c.delims;
        else
            EXPECT_STREQ(why, c.why) << c.delims;
    }
}
