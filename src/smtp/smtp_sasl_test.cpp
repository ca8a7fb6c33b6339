// Tests of the client's AUTH exchange with a scripted adaptor client (the
// adaptor interface is the seam; the real Cyrus client is tested in
// src/xsasl), and of the mechanism list from the EHLO reply.
#include "dict.h"
#include "dsn_buf.h"
#include "log_capture.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "smtp.h"
#include "smtp_sasl.h"
#include "smtp_stream.h"
#include "xsasl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers every challenge with "eA==" ("x"); first() picks "X-TEST".
struct scripted_client {
    // This must stay the first member: the callbacks receive a pointer to it and cast that back to
    // the whole scripted_client.
    XSASL_CLIENT xsasl;
    int steps = 0;
    bool fail_first = false;
};

int scripted_first(XSASL_CLIENT *xp, const char *, const char *, const char *,
                   const char **mechanism, VSTRING *buf) {
    auto *client = reinterpret_cast<scripted_client *>(xp);
    *mechanism = "X-TEST";
    // On failure the buffer carries the error text, which the code under test is expected to quote
    // in its reason.
    if (client->fail_first) {
        vstring_strcpy(buf, "no mechanism available");
        return XSASL_AUTH_FAIL;
    }
    // No initial response, so the command on the wire is "AUTH X-TEST" alone.
    vstring_strcpy(buf, "");
    return XSASL_AUTH_OK;
}

int scripted_next(XSASL_CLIENT *xp, const char *, VSTRING *buf) {
    // Counts the challenges that were answered, which lets a test see exactly where the exchange
    // stopped.
    reinterpret_cast<scripted_client *>(xp)->steps++;
    vstring_strcpy(buf, "eA==");
    return XSASL_AUTH_OK;
}

// Nothing to release, since the client is a local variable of authenticate().
void scripted_free(XSASL_CLIENT *) {}

// Everything a test looks at, copied out before the session and the reason buffer are freed. The
// wire member holds the raw bytes that the client sent.
struct exchange {
    int result;
    std::string status, reason, wire;
    int steps;
};

// One exchange with a server whose replies are given in advance on the
// other end of a socket pair (both directions fit the socket buffers).
exchange authenticate(const std::string &replies, bool fail_first = false) {
    var_line_limit = 2048;
    scripted_client client{{scripted_free, scripted_first, scripted_next}};
    client.fail_first = fail_first;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(write(fds[1], replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
    VSTREAM *stream = vstream_fdopen(fds[0], O_RDWR);
    smtp_stream_setup(stream, 10, 0);
    SMTP_SESSION *session = smtp_session_alloc(stream, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
    // These four fields stand for the work of smtp_sasl_helo_auth, smtp_sasl_passwd_lookup and
    // smtp_sasl_start, none of which runs here.
    session->sasl_mechanism_list = mystrdup("X-TEST");
    session->sasl_username = mystrdup("user");
    session->sasl_passwd = mystrdup("pw");
    session->sasl_reply = vstring_alloc(10);
    DSN_BUF *why = dsb_create();
    exchange seen{};
    // smtp_sasl_authenticate reads and writes the stream, so it runs under the exception handler.
    // An exception would make err nonzero and leave the rest of the lambda undone.
    int err = vstream_setjmp(stream, [&] {
        session->sasl_client = &client.xsasl;
        seen.result = smtp_sasl_authenticate(session, why);
        // Pushes out whatever is still buffered, so that the read below sees the complete output.
        smtp_flush(stream);
    });
    EXPECT_EQ(err, 0);
    seen.status = vstring_str(why->status);
    seen.reason = vstring_str(why->reason);
    seen.steps = client.steps;
    // rfind with position 0 matches only at the start of the text, so this demands that no
    // transcript line begins with "Out:". The history may be null, which passes as well.
    for (ssize_t i = 0; session->history && i < session->history->argc; i++)
        EXPECT_EQ(std::string(session->history->argv[i]).rfind("Out:", 0), std::string::npos)
            << session->history->argv[i];
    // Detaches the client first, because smtp_session_free would otherwise pass this stack object
    // to xsasl_client_free.
    session->sasl_client = nullptr;
    smtp_session_free(session);
    char buf[65536];
    // The session has closed its end by now, so when nothing was sent the read meets the end of
    // the stream instead of blocking.
    ssize_t got = read(fds[1], buf, sizeof(buf));
    seen.wire.assign(buf, got > 0 ? static_cast<size_t>(got) : 0);
    close(fds[1]);
    dsb_free(why);
    return seen;
}

std::string repeated(const std::string &line, int count) {
    std::string out;
    for (int n = 0; n < count; n++)
        out += line;
    return out;
}

} // namespace

TEST(smtp_sasl, server_that_keeps_challenging_is_given_up_after_100_rounds) {
    // One challenge more than the limit: 100 are answered, and the last one triggers the failure
    // without another line on the wire.
    exchange seen = authenticate(repeated("334 eA==\r\n", 101));
    EXPECT_EQ(seen.result, -1);
    EXPECT_EQ(seen.steps, 100);
    EXPECT_EQ(seen.status, "4.3.0");
    EXPECT_EQ(seen.reason, "SASL authentication failed; authentication protocol loop with "
                           "server mx.test[127.0.0.2]");
    EXPECT_EQ(seen.wire, "AUTH X-TEST\r\n" + repeated("eA==\r\n", 100));
    // 100 rounds and then success is still success.
    seen = authenticate(repeated("334 eA==\r\n", 100) + "235 2.7.0 ok\r\n");
    EXPECT_EQ(seen.result, 1);
    EXPECT_EQ(seen.steps, 100);
}

TEST(smtp_sasl, replies_and_local_failures) {
    // With soft bounce on, the permanent 5.7.8 turns into 4.7.8, while the reason still quotes the
    // reply as it came.
    var_smtp_sasl_auth_soft_bounce = 1;
    exchange seen = authenticate("334 eA==\r\n535 5.7.8 no\r\n");
    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.status, "4.7.8");
    EXPECT_EQ(seen.reason,
              "SASL authentication failed; server mx.test[127.0.0.2] said: 535 5.7.8 no");
    var_smtp_sasl_auth_soft_bounce = 0;
    // With soft bounce off the status is left alone. The two lines of the reply appear in the
    // reason joined by a blank.
    seen = authenticate("535-5.7.8 no\r\n535 5.7.8 really\r\n");
    EXPECT_EQ(seen.status, "5.7.8");
    EXPECT_EQ(seen.reason, "SASL authentication failed; server mx.test[127.0.0.2] said: "
                           "535-5.7.8 no 535 5.7.8 really");
    var_smtp_sasl_auth_soft_bounce = 1;
    // A 4xx reply stays as it is.
    seen = authenticate("454 4.7.0 later\r\n");
    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.status, "4.7.0");
    // The adaptor fails before any command is sent, so no server reply is needed and the wire
    // stays empty.
    seen = authenticate("", true);
    EXPECT_EQ(seen.result, -1);
    EXPECT_EQ(seen.status, "4.7.0");
    EXPECT_EQ(seen.reason, "SASL authentication failed; cannot authenticate to server "
                           "mx.test[127.0.0.2]: no mechanism available");
    EXPECT_EQ(seen.wire, "");
}

TEST(smtp_sasl, offered_mechanisms_pass_the_filter) {
    var_procname = const_cast<char *>("smtp");
    var_smtp_sasl_passwd = const_cast<char *>("static:user:pw");
    var_smtp_sasl_type = const_cast<char *>("cyrus");
    var_smtp_sasl_path = const_cast<char *>("");
    // Lower case on purpose: the offers below are in upper case and still have to match.
    var_smtp_sasl_mechs = const_cast<char *>("cram-md5, plain");
    var_smtp_sasl_cache_name = const_cast<char *>("");
    var_cyrus_conf_path = const_cast<char *>("");
    var_line_limit = 2048;
    smtp_sasl_initialize();
    // The result follows the order of the offer, not that of the filter, and the tab comes out as
    // a blank.
    EXPECT_STREQ(smtp_sasl_compat_mechs("PLAIN LOGIN\tCRAM-MD5"), "PLAIN CRAM-MD5");
    EXPECT_STREQ(smtp_sasl_compat_mechs(""), "");

    log_capture_start();

    // Each case feeds one or two AUTH lines to a new session. A null warning means that nothing
    // may be logged.
    struct {
        const char *lines[2];
        const char *list; // null: none
        const char *warning;
    } cases[] = {
        // "AUTH" and "AUTH=" with the same words: one copy.
        {{"PLAIN LOGIN", "plain login"}, "PLAIN", nullptr},
        {{"LOGIN CRAM-MD5", "PLAIN"}, "CRAM-MD5 PLAIN", nullptr},
        {{"LOGIN DIGEST-MD5", nullptr},
         nullptr,
         "mx.test[127.0.0.2]:25 offered no supported AUTH mechanisms: 'LOGIN DIGEST-MD5'"},
        {{"", nullptr}, nullptr, "mx.test[127.0.0.2]:25 offered null AUTH mechanism list"},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        // The null stream is enough here, since handling an AUTH line does no input or output and
        // smtp_session_free skips closing it.
        SMTP_SESSION *session =
            smtp_session_alloc(nullptr, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
        for (const char *line : c.lines)
            if (line)
                smtp_sasl_helo_auth(session, line);
        // Holds in every case, also where no mechanism passed the filter.
        EXPECT_NE(session->features & SMTP_FEATURE_AUTH, 0);
        if (c.list)
            EXPECT_STREQ(session->sasl_mechanism_list, c.list);
        else
            EXPECT_EQ(session->sasl_mechanism_list, nullptr);
        EXPECT_EQ(last_logged(), c.warning ? c.warning : "") << c.lines[0];
        smtp_session_free(session);
    }
    // EXPECT_DEATH matches what the child process writes to standard error, so the log has to be
    // echoed there. The call dies because the table and adaptor from the start of this test are
    // still set.
    log_capture_start(log_echo::text, MSG_FATAL);
    EXPECT_DEATH(smtp_sasl_initialize(), "smtp_sasl_initialize: repeated call");
}
