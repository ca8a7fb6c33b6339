// The notice writer reading the returned message's queue file: the facts
// it takes from the envelope, a copy cut short by the size limit, and a
// sender with control characters that must not split a notice line.
#include "bounce_info.h"
#include "bounce_params.h"
#include "dsn_mask.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "memory_stream.h"
#include "rec_type.h"
#include "record.h"
#include "temp_queue_tree.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Writes a queue file incoming/id from (type, data) records.
void write_queue_file(const char *id, const std::vector<std::pair<int, std::string>> &records) {
    VSTREAM *fp = mail_queue_open(MAIL_QUEUE_INCOMING, id, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_NE(fp, nullptr);
    for (const auto &[type, data] : records)
        rec_put(fp, type, data.data(), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(vstream_fclose(fp), 0);
}

// The text lines that a writer posted (as message-content records).
std::vector<std::string> posted_lines(const std::function<void(VSTREAM *)> &write) {
    VSTREAM *in = stream_of(written_by(write));
    VSTRING *buf = vstring_alloc(100);
    std::vector<std::string> lines;
    while (rec_get(in, buf, 0) == REC_TYPE_NORM)
        lines.emplace_back(vstring_str(buf));
    vstring_free(buf);
    vstream_fclose(in);
    return lines;
}

class bounce_notify_util_test : public ::testing::Test {
protected:
    temp_queue_tree tree;
    BOUNCE_TEMPLATES *ts = nullptr;

    void SetUp() override {
        var_myhostname = const_cast<char *>("mail.example.test");
        var_mail_name = const_cast<char *>("Vantrel");
        var_bounce_limit = 50000;
        ts = bounce_templates_create();
    }

    void TearDown() override { bounce_templates_free(ts); }
};

} // namespace

TEST_F(bounce_notify_util_test, cut_short_copy_is_returned_from_its_content_record) {
    // The size record of a copy cut short by the size limit was never
    // completed: the content starts after the message-content record.
    write_queue_file("CUT1", {{REC_TYPE_SIZE, "              0               0"},
                              {REC_TYPE_TIME, "1700000000 0"},
                              {REC_TYPE_FROM, "alice@example.test"},
                              {REC_TYPE_RCPT, "bob@example.test"},
                              {REC_TYPE_MESG, ""},
                              {REC_TYPE_NORM, "Subject: big"},
                              {REC_TYPE_NORM, ""},
                              {REC_TYPE_NORM, "body"}});
    BOUNCE_INFO *bi = bounce_mail_init("bounce", "incoming", "CUT1", "", "", ts->failure);
    EXPECT_GT(bi->orig_offs, 0);
    EXPECT_EQ(bi->message_size, 0);
    EXPECT_EQ(bi->arrival_time, 1700000000);
    std::vector<std::string> lines =
        posted_lines([&](VSTREAM *out) { bounce_original(out, bi, DSN_RET_FULL); });
    bounce_mail_free(bi);
    // An unknown size returns the headers only.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2], "Content-Description: Undelivered Message Headers");
    EXPECT_EQ(lines[5], "Return-Path: <alice@example.test>");
    EXPECT_EQ(lines[6], "Subject: big");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines.size(), 9u);
}

TEST_F(bounce_notify_util_test, control_characters_of_the_sender_become_question_marks) {
    write_queue_file("CTL1", {{REC_TYPE_TIME, "1700000000 0"},
                              {REC_TYPE_FROM, "al\r\nBcc: x@evil.test"},
                              {REC_TYPE_MESG, ""},
                              {REC_TYPE_NORM, "Subject: hi"}});
    BOUNCE_INFO *bi = bounce_mail_init("bounce", "incoming", "CTL1", "", "", ts->failure);
    std::vector<std::string> dsn = posted_lines([&](VSTREAM *out) { bounce_header_dsn(out, bi); });
    std::vector<std::string> original =
        posted_lines([&](VSTREAM *out) { bounce_original(out, bi, DSN_RET_HDRS); });
    bounce_mail_free(bi);
    std::string all;
    for (const auto &line : dsn)
        all += line + "\n";
    for (const auto &line : original)
        all += line + "\n";
    EXPECT_EQ(all.find('\r'), std::string::npos) << all;
    EXPECT_NE(all.find("\nX-Vantrel-Sender: rfc822; \"al??Bcc: x\"@evil.test\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("\nReturn-Path: <\"al??Bcc: x\"@evil.test>\n"), std::string::npos) << all;
}

TEST_F(bounce_notify_util_test, null_sender_is_the_mailer_daemon) {
    write_queue_file("NUL1", {{REC_TYPE_FROM, ""}, {REC_TYPE_MESG, ""}});
    BOUNCE_INFO *bi = bounce_mail_init("bounce", "incoming", "NUL1", "", "", ts->failure);
    EXPECT_STREQ(vstring_str(bi->sender), "MAILER-DAEMON@mail.example.test");
    bounce_mail_free(bi);
}
