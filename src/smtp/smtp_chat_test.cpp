/*
 * Exercises reply parsing and command writing over in-memory streams, with no server involved.
 * Most reply tests go through read_reply, which builds a session around a string of bytes, reads
 * one reply inside the stream's exception scope and returns a copy of the result. The end-of-input
 * and command tests set up their own sessions, since they check the exception code and the written
 * bytes instead. The line limit is a global, so it is set before each reply is read.
 */
#include "log_capture.h"
#include "mail_error.h"
#include "mail_params.h"
#include "memory_stream.h"
#include "smtp.h"
#include "smtp_stream.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct reply_seen {
    int code;
    std::string dsn;
    std::string text;
    int error_mask;
};

// Reads one reply from bytes, as the client would from a server.
reply_seen read_reply(const std::string &bytes, int line_limit = 2048) {
    var_line_limit = line_limit;
    VSTREAM *stream = stream_of(bytes);
    smtp_stream_setup(stream, 10, 0);
    SMTP_SESSION *session = smtp_session_alloc(stream, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
    reply_seen seen{};
    int err = vstream_setjmp(stream, [&] {
        SMTP_RESP *resp = smtp_chat_resp(session);
        // The strings are copied here because the reply's own buffers are reused by the next read.
        seen = {resp->code, resp->dsn, resp->str, 0};
    });
    EXPECT_EQ(err, 0) << bytes;
    // The mask is read from the session, so this must come before the session is freed.
    seen.error_mask = session->error_mask;
    smtp_session_free(session);
    return seen;
}

} // namespace

TEST(SmtpChat, ParsesCodesStatusesAndLines) {
    // The table covers a status taken from the line, a class default, and "5.5.0" for 354, whose
    // class 3 has no default of its own. The 421 row shows control characters turned into question
    // marks.
    const struct {
        const char *bytes;
        int code;
        const char *dsn;
        const char *text;
    } cases[] = {
        {"250-first\r\n250 second\r\n", 250, "2.0.0", "250-first\n250 second"},
        {"550 5.1.1 no such user\r\n", 550, "5.1.1", "550 5.1.1 no such user"},
        // A status of another class than the reply's is not taken.
        {"550 4.1.1 odd\r\n", 550, "5.0.0", "550 4.1.1 odd"},
        {"354 go ahead\r\n", 354, "5.5.0", "354 go ahead"},
        {"451 4.3.0\r\n", 451, "4.3.0", "451 4.3.0"},
        {"220\r\n", 220, "2.0.0", "220"},
        // Only the last line's status counts.
        {"250-2.1.0 a\r\n250 b\r\n", 250, "2.0.0", "250-2.1.0 a\n250 b"},
        {"421 \x01\x7f bad\r\n", 421, "4.0.0", "421 ?? bad"},
    };

    for (const auto &c : cases) {
        reply_seen seen = read_reply(c.bytes);
        EXPECT_EQ(seen.code, c.code) << c.bytes;
        EXPECT_EQ(seen.dsn, c.dsn) << c.bytes;
        EXPECT_EQ(seen.text, c.text) << c.bytes;
        EXPECT_EQ(seen.error_mask, 0) << c.bytes;
    }
}

// The three inputs fail the digit count in different ways: none, two and four digits. In each case
// the later "250 b" still ends the reply.
TEST(SmtpChat, SkipsGarbageLinesAsProtocolErrors) {
    for (const char *bytes :
         {"250-a\r\ngarbage\r\n250 b\r\n", "25 short\r\n250 b\r\n", "2500 long\r\n250 b\r\n"}) {
        reply_seen seen = read_reply(bytes);
        EXPECT_EQ(seen.code, 250) << bytes;
        EXPECT_NE(seen.error_mask & MAIL_ERROR_PROTOCOL, 0) << bytes;
    }
}

TEST(SmtpChat, KeepsAtMostTheLineLimitOfALongReply) {
    log_capture_start();
    std::string bytes;
    // Each line is 100 characters long. Twenty of them with newlines between make 100 + 19 * 101 =
    // 2019, still under 2048, so a 21st is added and the text stops at 2120.
    for (int n = 0; n < 40; n++)
        bytes += "250-" + std::string(96, 'x') + "\r\n";
    bytes += "250 end\r\n";
    reply_seen seen = read_reply(bytes);
    EXPECT_EQ(seen.code, 250);
    // Lines are added while the text is shorter than the limit.
    EXPECT_GE(seen.text.size(), 2048u);
    // The excess is at most one line and its joining newline, 100 + 1 characters.
    EXPECT_LT(seen.text.size(), 2048u + 101);
    int warnings = 0;
    for (const auto &text : logged_texts(MSG_WARN))
        warnings += text.find("multi-line response longer than 2048") != std::string::npos;
    // Twenty lines are dropped, counting the final one, but only the first of them is reported.
    EXPECT_EQ(warnings, 1);
}

TEST(SmtpChat, EndOfInputLeavesThroughTheStreamException) {
    var_line_limit = 2048;
    // The dash promises another line, so the reader asks for more and meets the end of input.
    VSTREAM *stream = stream_of("250-partial\r\n");
    smtp_stream_setup(stream, 10, 0);
    SMTP_SESSION *session = smtp_session_alloc(stream, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
    EXPECT_EQ(vstream_setjmp(stream, [&] { smtp_chat_resp(session); }), SMTP_ERR_EOF);
    smtp_session_free(session);
}

TEST(SmtpChat, SecretCommandsStayOutOfTheTranscript) {
    std::vector<std::string> history;
    std::string wire = written_by([&](VSTREAM *stream) {
        smtp_stream_setup(stream, 10, 0);
        SMTP_SESSION *session =
            smtp_session_alloc(stream, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
        int err = vstream_setjmp(stream, [&] {
            smtp_chat_cmd(session, "EHLO %s", "me.test");
            smtp_chat_cmd_flags(session, SMTP_CHAT_FLAG_SECRET, "AUTH PLAIN %s", "c2VjcmV0");
            smtp_chat_cmd_flags(session, 0, "MAIL FROM:<%s>", "a@b.test");
            // Flushes inside the exception scope, so that a write failure would show up in err and
            // buffered commands reach the captured bytes.
            smtp_flush(stream);
        });
        EXPECT_EQ(err, 0);
        for (ssize_t i = 0; session->history && i < session->history->argc; i++)
            history.emplace_back(session->history->argv[i]);
        // Detaches the stream first, so that freeing the session leaves it to written_by.
        session->stream = nullptr;
        smtp_session_free(session);
    });
    EXPECT_EQ(wire, "EHLO me.test\r\nAUTH PLAIN c2VjcmV0\r\nMAIL FROM:<a@b.test>\r\n");
    EXPECT_EQ(history,
              (std::vector<std::string>{"Out: EHLO me.test", "Out: MAIL FROM:<a@b.test>"}));
}
