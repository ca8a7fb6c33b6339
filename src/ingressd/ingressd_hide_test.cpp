/*
 * Runs a table of client lines through ingressd_hide_secrets() and compares what may be shown. The
 * rows cover AUTH with each kind of separator, AUTH with nothing to hide, other commands, and
 * lines inside an AUTH exchange.
 */
#include "ingressd_hide.h"

#include <gtest/gtest.h>

TEST(IngressdHide, AuthSecretsNeverShow) {
    const struct {
        const char *line;
        int hidden;
        const char *shown;
    } cases[] = {
        {"AUTH PLAIN AGFiYwBkZWY=", 0, "AUTH PLAIN (hidden)"},
        {"auth login dXNlcg==", 0, "auth login (hidden)"},
        {"  AUTH\tPLAIN  secret more", 0, "  AUTH\tPLAIN (hidden)"},
        // The tokenizer splits at every white-space byte: so does the hiding.
        {"AUTH PLAIN\vc2VjcmV0", 0, "AUTH PLAIN (hidden)"},
        {"AUTH PLAIN\fc2VjcmV0", 0, "AUTH PLAIN (hidden)"},
        {"AUTH\vPLAIN c2VjcmV0", 0, "AUTH\vPLAIN (hidden)"},
        {"AUTH PLAIN", 0, "AUTH PLAIN"},
        {"AUTH PLAIN   ", 0, "AUTH PLAIN   "},
        {"AUTH", 0, "AUTH"},
        {"AUTHX PLAIN secret", 0, "AUTHX PLAIN secret"},
        {"MAIL FROM:<a@b>", 0, "MAIL FROM:<a@b>"},
        {"dXNlcjpzZWNyZXQ=", 1, "(hidden)"},
        {"*", 1, "(hidden)"},
    };

    // The result may be a static buffer, so it is compared before the next call.
    for (const auto &c : cases)
        EXPECT_STREQ(ingressd_hide_secrets(c.line, c.hidden), c.shown) << c.line;
}
