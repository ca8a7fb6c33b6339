// post_mail_test.cpp - posting through a scripted cleanup service on
// public/cleanup of a temporary queue tree: the exact exchange, write
// errors, a service that goes away, and the asynchronous open.
#include "attr_peer.h"
#include "cleanup_user.h"
#include "events.h"
#include "int_filt.h"
#include "listen.h"
#include "log_capture.h"
#include "mail_params.h"
#include "post_mail.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "temp_queue_tree.h"
#include "vstream.h"

#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The cleanup service: "close" closes before the queue id, "silent" never
// answers; otherwise the queue id, then every record read is printed as
// "T text", and after the end record the reply is that status.
std::unique_ptr<peer_process> start_cleanup(const std::string &mode) {
    // The socket is listening before this function returns, so a test may connect right away, even
    // if the peer has not reached its accept yet.
    int fd = stream_listen("public/cleanup", 10, BLOCKING);
    if (fd < 0)
        abort();
    return std::make_unique<peer_process>(fd, [mode](int listen_fd) {
        VSTREAM *fp = peer_accept(listen_fd);
        if (mode == "close") {
            vstream_fclose(fp);
            return;
        }
        if (mode == "silent") {
            // Holds the connection open without a word until a signal ends the process, which is
            // what stop() is for in the timeout test.
            pause();
            return;
        }
        // Same order as the client expects: the queue id goes out first, then the flags are read
        // and printed as the first line of the transcript.
        attr_peer_write0(fp, {{"queue_id", "ABCDEF"}});
        peer_say(attr_list_text(attr_peer_read0(fp)));
        vstring_ptr buf(vstring_alloc(100));
        int type;
        // A result of zero or less ends the loop without an end record. The type is declared
        // outside so that the code below can tell the two endings apart.
        while ((type = rec_get(fp, buf.get(), 0)) > 0) {
            peer_say(std::string(1, (char)type) + " " + vstring_str(buf.get()));
            if (type == REC_TYPE_END)
                break;
        }
        // Only a complete message gets a status; otherwise the transcript ends in "(eof)".
        if (type == REC_TYPE_END)
            attr_peer_write0(fp, {{"status", mode}});
        else
            peer_say("(eof)");
        vstream_fclose(fp);
    });
}

class PostMail : public ::testing::Test {
protected:
    temp_queue_tree tree;
    // Writable arrays, because the configuration variables are plain char pointers.
    char hostname[20] = "host.example";
    char mail_name[20] = "Vantrel";
    // Taken when the fixture is built, before SetUp changes the variables. TearDown puts them
    // back, or they would point into arrays that are destroyed with the fixture.
    char *saved_host = var_myhostname;
    char *saved_name = var_mail_name;
    char *saved_classes = var_int_filt_classes;
    char classes[20] = "bounce";

    void SetUp() override {
        log_capture_start(log_echo::labelled, MSG_WARN);
        // A write to a service that went away must come back as an error instead of killing the
        // test.
        signal(SIGPIPE, SIG_IGN);
        var_myhostname = hostname;
        var_mail_name = mail_name;
        var_int_filt_classes = classes;
        var_daemon_timeout = 18000;
    }

    void TearDown() override {
        var_myhostname = saved_host;
        var_mail_name = saved_name;
        var_int_filt_classes = saved_classes;
    }
};

// The transcript with the time and date fields made constant.
std::string normalized(const std::string &text) {
    std::string out = std::regex_replace(text, std::regex("T [0-9]+ [0-9]+\n"), "T <time>\n");
    // Keeps the "; " or "Date: " in front and replaces everything from the weekday to the closing
    // parenthesis of the zone, so "Date: Mon,  5 Jan 2026 12:00:00 +0000 (UTC)" becomes "Date:
    // <date>".
    return std::regex_replace(out, std::regex("(; |Date: )[A-Z][a-z][a-z], .*\\)\n"), "$1<date>\n");
}

TEST_F(PostMail, writes_the_exact_envelope_and_ends_with_the_status) {
    auto cleanup = start_cleanup("0");
    vstring_ptr id(vstring_alloc(10));
    VSTREAM *fp =
        post_mail_fopen("", "postmaster@example.com", INT_FILT_MASK_BOUNCE, 0x400, id.get());
    ASSERT_NE(fp, nullptr);
    EXPECT_STREQ(vstring_str(id.get()), "ABCDEF");
    EXPECT_EQ(post_mail_fputs(fp, "Subject: test"), 0);
    EXPECT_EQ(post_mail_fputs(fp, nullptr), 0);
    EXPECT_EQ(post_mail_fprintf(fp, "body %d", 1), 0);
    // The length of 5 leaves out the exclamation mark, so the transcript shows "bytes".
    EXPECT_EQ(post_mail_buffer(fp, "bytes!", 5), 0);
    EXPECT_EQ(post_mail_fclose(fp), 0);
    // The flags are 98, that is 0x42 (66) for the configured bounce class plus 32 for the flag
    // that is set on each open. The trace flags 0x400 print as 1024.
    EXPECT_EQ(normalized(cleanup->finish()), "flags=98\n"
                                             "T <time>\n"
                                             "A log_message_origin=local\n"
                                             "A trace_flags=1024\n"
                                             "S \n"
                                             "R postmaster@example.com\n"
                                             "M \n"
                                             "N Received: by host.example (Vantrel)\n"
                                             "N \tid ABCDEF; <date>\n"
                                             "N Date: <date>\n"
                                             "N Subject: test\n"
                                             "N \n"
                                             "N body 1\n"
                                             "N bytes\n"
                                             "X \n"
                                             "E \n");
}

TEST_F(PostMail, the_cleanup_status_is_the_result) {
    auto cleanup = start_cleanup("8");
    VSTREAM *fp = post_mail_fopen_nowait("a@example.com", "b@example.com", 0, 0, nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(post_mail_fclose(fp), CLEANUP_STAT_CONT);
    // Filter class 0 adds nothing, so only the 32 remains.
    EXPECT_NE(cleanup->finish().find("flags=32\n"), std::string::npos);
}

TEST_F(PostMail, a_write_error_ends_without_the_end_records) {
    auto cleanup = start_cleanup("0");
    VSTREAM *fp = post_mail_fopen_nowait("a@example.com", "b@example.com", 0, 0, nullptr);
    ASSERT_NE(fp, nullptr);
    // Sends the envelope and first headers before the socket is shut for writing, so that the
    // service has printed the Date line looked for at the end.
    ASSERT_EQ(vstream_fflush(fp), 0);
    shutdown(vstream_fileno(fp), SHUT_WR);
    // Large enough that the record cannot just wait in the stream buffer; the error has to show up
    // in this call and not only at the close.
    std::string big(100000, 'x');
    EXPECT_EQ(post_mail_buffer(fp, big.data(), (ssize_t)big.size()), CLEANUP_STAT_WRITE);
    EXPECT_EQ(post_mail_fclose(fp), CLEANUP_STAT_WRITE);
    std::string out = cleanup->finish();
    EXPECT_EQ(out.find("X \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("E \n"), std::string::npos) << out;
    EXPECT_NE(out.find("N Date: "), std::string::npos) << out;
}

TEST_F(PostMail, a_service_without_a_queue_id_is_fatal) {
    auto cleanup = start_cleanup("close");
    // Started again with the plain text echo so that the fatal message reaches the standard error
    // of the child process, where EXPECT_EXIT looks for it.
    log_capture_start(log_echo::text, MSG_FATAL);
    EXPECT_EXIT(post_mail_fopen_nowait("a@example.com", "b@example.com", 0, 0, nullptr),
                testing::ExitedWithCode(1), "unable to contact the cleanup service");
}

TEST_F(PostMail, nowait_without_a_service_is_null) {
    EXPECT_EQ(post_mail_fopen_nowait("a@example.com", "b@example.com", 0, 0, nullptr), nullptr);
}

// Counts the calls as well as keeping the stream, so that a second notification would be noticed.
struct async_result {
    int calls = 0;
    VSTREAM *stream = nullptr;
};

void async_done(VSTREAM *stream, void *context) {
    async_result *result = static_cast<async_result *>(context);
    result->calls++;
    result->stream = stream;
}

TEST_F(PostMail, async_open_delivers_the_stream) {
    auto cleanup = start_cleanup("0");
    async_result result;
    vstring_ptr id(vstring_alloc(10));
    post_mail_fopen_async("a@example.com", "b@example.com", 0, 0, id.get(), async_done, &result);
    // Each pass waits up to a second, and the loop stops at the first notification; the bound
    // keeps a lost one from hanging the test.
    for (int n = 0; n < 100 && result.calls == 0; n++)
        event_loop(1);
    ASSERT_EQ(result.calls, 1);
    ASSERT_NE(result.stream, nullptr);
    EXPECT_STREQ(vstring_str(id.get()), "ABCDEF");
    EXPECT_EQ(post_mail_fclose(result.stream), 0);
    EXPECT_NE(cleanup->finish().find("R b@example.com\n"), std::string::npos);
}

TEST_F(PostMail, async_open_without_a_service_fails_on_the_next_pass) {
    async_result result;
    post_mail_fopen_async("a@example.com", "b@example.com", 0, 0, nullptr, async_done, &result);
    EXPECT_EQ(result.calls, 0) << "reported from the event loop only";
    // One pass without waiting is enough, because a failed connect asks for a timer with delay 0.
    event_loop(0);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.stream, nullptr);
    // The error text comes from the errno saved at the connect, as nothing listens in this queue
    // tree.
    EXPECT_EQ(last_logged(), "connect to service: cleanup: No such file or directory");
}

TEST_F(PostMail, slow_async_open_of_a_silent_service_times_out) {
    auto cleanup = start_cleanup("silent");
    int saved = var_daemon_timeout;
    // Has to be set before the open, which passes the value to its timer.
    var_daemon_timeout = 1;
    async_result result;
    post_mail_fopen_async("a@example.com", "b@example.com", 0, 0, nullptr, async_done, &result);
    for (int n = 0; n < 5 && result.calls == 0; n++)
        event_loop(2);
    var_daemon_timeout = saved;
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.stream, nullptr);
    EXPECT_EQ(last_logged(), "timeout connecting to service: cleanup");
    // The peer is still in its pause and would not end by itself, so it is stopped instead of
    // waited for.
    cleanup->stop();
}

} // namespace
