/*
 * Checks reply macros by expanding short templates against a hand-made session and comparing the
 * text, the status and the captured log. The fixture builds the session and converts the filter
 * setting before each test; a test then changes just the sender, recipient or HELO name it needs.
 * The last test runs the same lookup and filter through the reply footer code.
 */
#include "ingressd_expand.h"
#include "ingressd_params.h"
#include "log_capture.h"
#include "mac_parse.h"
#include "mail_params.h"
#include "scoped.h"
#include "smtp_reply_footer.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

// The setting as written in a configuration, with its backslash escapes still in place: "\\t" is a
// backslash and a "t" here, and ingressd_expand_init() turns them into a tab.
char default_filter[] = "\\t !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                        "[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

class IngressdExpand : public ::testing::Test {
protected:
    char name[32] = "client.example";
    char reverse_name[32] = "client.example";
    char addr[32] = "192.0.2.7";
    char port[8] = "2525";
    char namaddr[64] = "client.example[192.0.2.7]";
    char helo[32] = "helo.example";
    char server[32] = "mx.example.test";
    // Starts out empty, so the sender, recipient and HELO name are null until a test sets them.
    INGRESSD_STATE state{};
    vstring_ptr result{vstring_alloc(100)};

    void SetUp() override {
        log_capture_start();
        // The global settings point to this object's members or the shared filter text. The test
        // framework builds a new fixture for each test, so they are set again each time.
        var_myhostname = server;
        var_ingressd_exp_filter = default_filter;
        ingressd_expand_init();
        state.name = name;
        state.reverse_name = reverse_name;
        state.addr = addr;
        state.port = port;
        state.namaddr = namaddr;
    }

    // Each call replaces the previous text in result. The status is handed out only to a caller
    // that asks for it.
    std::string expand(const char *text, int *status = nullptr) {
        int st = ingressd_expand(&state, result.get(), text, 0);
        if (status)
            *status = st;
        return vstring_str(result.get());
    }
};

TEST_F(IngressdExpand, ClientAndServerFacts) {
    state.helo_name = helo;
    EXPECT_EQ(expand("$client $client_address $client_port $client_name "
                     "$reverse_client_name $helo_name $server_name"),
              "client.example[192.0.2.7] 192.0.2.7 2525 client.example client.example "
              "helo.example mx.example.test");
    // A missing HELO name has to expand to nothing without a warning, unlike an unknown macro.
    state.helo_name = nullptr;
    EXPECT_EQ(expand("<$helo_name>"), "<>");
    EXPECT_TRUE(logged_texts().empty());
}

TEST_F(IngressdExpand, EnvelopeAddressParts) {
    char rcpt[] = "rcpt@dest.example";

    const struct {
        const char *sender;
        const char *expanded; // "$sender|$sender_name|$sender_domain"
    } cases[] = {
        {nullptr, "||"}, // outside a transaction
        {"", "<>|<>|"},  // the null sender
        {"user@example.com", "user@example.com|user|example.com"},
        {"a@b@example.com", "a@b@example.com|a@b|example.com"},
        {"postmaster", "postmaster|postmaster|"},
    };

    for (const auto &c : cases) {
        state.sender = c.sender;
        EXPECT_EQ(expand("$sender|$sender_name|$sender_domain"), c.expanded)
            << (c.sender ? c.sender : "(none)");
    }
    // The recipient is still null here, whatever sender the loop left behind.
    EXPECT_EQ(expand("$recipient|$recipient_name|$recipient_domain"), "||");
    state.recipient = rcpt;
    EXPECT_EQ(expand("$recipient|$recipient_name|$recipient_domain"),
              "rcpt@dest.example|rcpt|dest.example");
    EXPECT_TRUE(logged_texts().empty());
}

TEST_F(IngressdExpand, UnknownNamesWarnAndExpandToNothing) {
    // "sender_host" and "recipients" start like known macros but have a wrong suffix; "clients"
    // shows that the client names match only as a whole.
    for (const char *macro : {"sender_host", "recipients", "bogus", "clients"}) {
        // Tried with and without a sender, because a wrong suffix must be noticed even when there
        // is no address to take apart.
        for (const char *sender : {(const char *)nullptr, "user@example.com"}) {
            // Cleared in each round, so that exactly one warning is expected below.
            log_capture_clear();
            state.sender = sender;
            int status;
            EXPECT_EQ(expand((std::string("[$") + macro + "]").c_str(), &status), "[]");
            EXPECT_TRUE(status & MAC_PARSE_UNDEFINED) << macro;
            EXPECT_EQ(logged_texts(MSG_WARN),
                      std::vector<std::string>{std::string("unknown macro name \"") + macro +
                                               "\" in expansion request"});
        }
    }
}

TEST_F(IngressdExpand, LocalTime) {
    // Only the form is checked, as the value is the current time.
    EXPECT_TRUE(std::regex_match(expand("$localtime"),
                                 std::regex("[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:"
                                            "[0-5][0-9]")))
        << vstring_str(result.get());
}

TEST_F(IngressdExpand, LookedUpValuesKeepOnlyFilterCharacters) {
    // The escapes of the setting are converted: a tab passes, a newline not.
    state.sender = "a\tb\nc\x01@example.com";
    // The newline and the control byte each become "_", while the tab passes because the filter's
    // escape was converted.
    EXPECT_EQ(expand("$sender_name"), "a\tb_c_");
    // Template text itself is not filtered.
    EXPECT_EQ(expand("x\ny"), "x\ny");
}

TEST_F(IngressdExpand, FooterOfARejectReply) {
    vstring_strcpy(result.get(), "550 5.7.1 Client host rejected\r\n");
    state.sender = "";
    // The "\\n" reaches the footer code as an escape and splits the footer into two lines. The
    // reply's code is repeated on each, with "-" after it on all but the last line.
    ASSERT_EQ(smtp_reply_footer(result.get(), 0, "Client $client at $server_name\\nFrom $sender",
                                ingressd_expand_filter(), ingressd_expand_lookup, &state),
              0);
    EXPECT_STREQ(vstring_str(result.get()),
                 "550-5.7.1 Client host rejected\r\n"
                 "550-5.7.1 Client client.example[192.0.2.7] at mx.example.test\r\n"
                 "550 5.7.1 From <>\r\n");
}

} // namespace
