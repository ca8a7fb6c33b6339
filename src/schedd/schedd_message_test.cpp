// Unit tests of the queue-file read pass and the two in-place edits, on
// files in a private queue tree.
#include "mail_queue.h"
#include "rec_type.h"
#include "record.h"
#include "schedd.h"
#include "temp_queue_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using Records = std::vector<std::pair<int, std::string>>;

// Writes a queue file in "active" with a size record that tells where the
// content is; returns the offset of each record.
std::vector<off_t> write_queue_file(const char *id, const Records &records) {
    VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, id, O_CREAT | O_TRUNC | O_RDWR, 0700);
    EXPECT_NE(fp, nullptr);
    std::vector<off_t> offsets;
    off_t data_offset = 0, extra_offset = 0;
    int nrcpt = 0;
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", 0L, 0L, 0L, 0L, 0L);
    for (const auto &[type, data] : records) {
        offsets.push_back(vstream_ftell(fp));
        if (type == REC_TYPE_XTRA)
            extra_offset = vstream_ftell(fp);
        nrcpt += type == REC_TYPE_RCPT;
        rec_put(fp, type, data.data(), static_cast<ssize_t>(data.size()));
        if (type == REC_TYPE_MESG)
            data_offset = vstream_ftell(fp);
    }
    vstream_fseek(fp, 0, SEEK_SET);
    long size = static_cast<long>(extra_offset - data_offset);
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", size,
                static_cast<long>(data_offset), static_cast<long>(nrcpt), 0L, size);
    EXPECT_EQ(vstream_fclose(fp), 0);
    return offsets;
}

Records envelope(int nrcpt, Records extra = {}) {
    Records r = {{REC_TYPE_TIME, "1700000000 5"}, {REC_TYPE_FROM, "s@example.test"}};
    r.insert(r.end(), extra.begin(), extra.end());
    for (int i = 0; i < nrcpt; i++)
        r.push_back({REC_TYPE_RCPT, "r" + std::to_string(i) + "@x.test"});
    r.insert(
        r.end(),
        {{REC_TYPE_MESG, ""}, {REC_TYPE_NORM, "body"}, {REC_TYPE_XTRA, ""}, {REC_TYPE_END, ""}});
    return r;
}

struct Reader {
    SCHEDD_MESSAGE *message;

    explicit Reader(const char *id) {
        message = schedd_message_create(MAIL_QUEUE_ACTIVE, id, 0);
        message->fp = mail_queue_open(MAIL_QUEUE_ACTIVE, id, O_RDWR, 0);
    }

    int read() { return schedd_message_read(message); }

    ~Reader() {
        if (message->fp)
            vstream_fclose(message->fp);
        message->fp = nullptr;
        schedd_message_free(message);
    }
};

class ScheddMessageTest : public ::testing::Test {
protected:
    temp_queue_tree tree;

    void SetUp() override {
        var_schedd_rcpt_limit = 20000;
        var_schedd_msg_rcpt_limit = 10;
    }
};

TEST_F(ScheddMessageTest, ReadsTheEnvelopeAndTheRecipients) {
    write_queue_file("M1", envelope(3, {{REC_TYPE_ATTR, "log_ident=abc"}}));
    Reader r("M1");
    ASSERT_EQ(r.read(), 0);
    EXPECT_STREQ(r.message->sender, "s@example.test");
    EXPECT_EQ(r.message->arrival_time.tv_sec, 1700000000);
    EXPECT_EQ(r.message->arrival_time.tv_usec, 5);
    EXPECT_EQ(r.message->create_time, 1700000000);
    EXPECT_EQ(r.message->rcpt_list.len, 3);
    EXPECT_EQ(r.message->rcpt_unread, 0);
    EXPECT_EQ(r.message->rcpt_offset, 0);
    EXPECT_STREQ(r.message->log_ident, "abc");
    EXPECT_STREQ(r.message->rewrite_context, "local");
}

TEST_F(ScheddMessageTest, ReadsLaterBatchesFromWhereTheLastEnded) {
    var_schedd_rcpt_limit = 4;
    var_schedd_msg_rcpt_limit = 4;
    write_queue_file("M2", envelope(10));
    Reader r("M2");
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->rcpt_list.len, 4);
    EXPECT_GT(r.message->rcpt_offset, 0);
    EXPECT_EQ(r.message->rcpt_unread, 6);
    EXPECT_STREQ(r.message->rcpt_list.info[3].address, "r3@x.test");

    recipient_list_free(&r.message->rcpt_list);
    recipient_list_init(&r.message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->rcpt_list.len, 4);
    EXPECT_STREQ(r.message->rcpt_list.info[0].address, "r4@x.test");
}

TEST_F(ScheddMessageTest, WarningTimeRewrittenToZeroInPlace) {
    auto offsets =
        write_queue_file("M3", envelope(1, {{REC_TYPE_WARN, std::string(14, ' ') + "0"}}));
    // A real warning time, 15 characters wide as cleanup writes it.
    {
        VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, "M3", O_RDWR, 0);
        vstream_fseek(fp, offsets[2], SEEK_SET);
        rec_fprintf(fp, REC_TYPE_WARN, "%15ld", 1700003600L);
        vstream_fclose(fp);
    }
    struct stat before, after;
    ASSERT_EQ(stat(tree.path("active/M3").c_str(), &before), 0);
    Reader r("M3");
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->warn_time, 1700003600);
    EXPECT_EQ(r.message->warn_offset, offsets[2]);
    vstream_fclose(r.message->fp);
    r.message->fp = nullptr;
    schedd_message_update_warn(r.message);
    ASSERT_EQ(stat(tree.path("active/M3").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);

    Reader again("M3");
    ASSERT_EQ(again.read(), 0);
    EXPECT_EQ(again.message->warn_time, 0);
}

TEST_F(ScheddMessageTest, TraceFlagsRecordKilled) {
    auto offsets = write_queue_file("M4", envelope(1, {{REC_TYPE_ATTR, "trace_flags=1024"}}));
    Reader r("M4");
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->tflags, 0x400);
    ASSERT_EQ(r.message->tflags_offset, offsets[2]);
    vstream_fclose(r.message->fp);
    r.message->fp = nullptr;
    schedd_message_kill_record(r.message, r.message->tflags_offset);

    Reader again("M4");
    ASSERT_EQ(again.read(), 0);
    EXPECT_EQ(again.message->tflags, 0);
    vstream_fseek(again.message->fp, offsets[2], SEEK_SET);
    VSTRING *buf = vstring_alloc(10);
    EXPECT_EQ(rec_get_raw(again.message->fp, buf, 0, REC_FLAG_NONE), REC_TYPE_KILL);
    vstring_free(buf);
}

// A hand-made file with a recipient ahead of the size record: the recipient
// could never be marked done, so the read fails instead.
TEST_F(ScheddMessageTest, RecipientAtOffsetZeroFailsTheRead) {
    VSTREAM *fp = mail_queue_open(MAIL_QUEUE_ACTIVE, "M5", O_CREAT | O_TRUNC | O_RDWR, 0700);
    ASSERT_NE(fp, nullptr);
    rec_fputs(fp, REC_TYPE_RCPT, "r@x.test");
    rec_fputs(fp, REC_TYPE_TIME, "1700000000");
    rec_fputs(fp, REC_TYPE_FROM, "s@example.test");
    rec_fputs(fp, REC_TYPE_MESG, "");
    off_t data_offset = vstream_ftell(fp);
    off_t extra_offset = vstream_ftell(fp);
    rec_fputs(fp, REC_TYPE_XTRA, "");
    rec_fprintf(fp, REC_TYPE_SIZE, "%ld %ld %d", static_cast<long>(extra_offset - data_offset),
                static_cast<long>(data_offset), 1);
    rec_fputs(fp, REC_TYPE_END, "");
    ASSERT_EQ(vstream_fclose(fp), 0);
    Reader r("M5");
    EXPECT_EQ(r.read(), -1);
    EXPECT_EQ(r.message->rcpt_list.len, 0);
}

} // namespace
