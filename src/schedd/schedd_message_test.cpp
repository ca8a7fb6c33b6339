// Unit tests of the queue-file read pass and the two in-place edits, on
// files in a private queue tree.
#include "log_capture.h"
#include "mail_queue.h"
#include "rec_type.h"
#include "record.h"
#include "schedd.h"
#include "schedd_queue_files.h"
#include "temp_queue_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Holds one message and its open queue file for the length of a test. Each read() is one more pass
// over the same stream, so a second call goes on with the next batch. A test that closes the
// stream itself must set fp to null, or the destructor closes it a second time.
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

    // Runs before each test, because some tests lower these globals to their batch size and the
    // values would otherwise carry over into the next one.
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
    // Offset 0 means that no recipients are left for another pass: three fit well within the limit
    // of 10.
    EXPECT_EQ(r.message->rcpt_offset, 0);
    EXPECT_STREQ(r.message->log_ident, "abc");
    EXPECT_STREQ(r.message->rewrite_context, "local");
}

TEST_F(ScheddMessageTest, ReadsLaterBatchesFromWhereTheLastEnded) {
    // With both limits at 4, ten recipients split into r0 to r3, then r4 to r7, which leaves r8
    // and r9 in the file.
    var_schedd_rcpt_limit = 4;
    var_schedd_msg_rcpt_limit = 4;
    write_queue_file("M2", envelope(10));
    Reader r("M2");
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->rcpt_list.len, 4);
    EXPECT_GT(r.message->rcpt_offset, 0);
    EXPECT_EQ(r.message->rcpt_unread, 6);
    EXPECT_STREQ(r.message->rcpt_list.info[3].address, "r3@x.test");

    // Empties the list, so that the length and index checked below belong to the second batch
    // alone.
    recipient_list_free(&r.message->rcpt_list);
    recipient_list_init(&r.message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->rcpt_list.len, 4);
    EXPECT_STREQ(r.message->rcpt_list.info[0].address, "r4@x.test");
}

TEST_F(ScheddMessageTest, WarningTimeRewrittenToZeroInPlace) {
    // The placeholder is 14 blanks and a "0", as wide as the "%15ld" written over it below, so the
    // records after it do not move.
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
    // Taken after the warning time was filled in, so the size comparison covers the update alone.
    ASSERT_EQ(stat(tree.path("active/M3").c_str(), &before), 0);
    Reader r("M3");
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->warn_time, 1700003600);
    EXPECT_EQ(r.message->warn_offset, offsets[2]);
    // The update runs without a stream held by the message. The null keeps the Reader from closing
    // it again.
    vstream_fclose(r.message->fp);
    r.message->fp = nullptr;
    schedd_message_update_warn(r.message);
    ASSERT_EQ(stat(tree.path("active/M3").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);

    // A second message reads the file afresh, which shows that the zero is on disk and not just in
    // memory.
    Reader again("M3");
    ASSERT_EQ(again.read(), 0);
    EXPECT_EQ(again.message->warn_time, 0);
}

TEST_F(ScheddMessageTest, TraceFlagsRecordKilled) {
    auto offsets = write_queue_file("M4", envelope(1, {{REC_TYPE_ATTR, "trace_flags=1024"}}));
    Reader r("M4");
    ASSERT_EQ(r.read(), 0);
    EXPECT_EQ(r.message->tflags, 0x400);
    // An assertion that stops the test, since the next step overwrites whatever record lies at
    // this offset.
    ASSERT_EQ(r.message->tflags_offset, offsets[2]);
    vstream_fclose(r.message->fp);
    r.message->fp = nullptr;
    schedd_message_kill_record(r.message, r.message->tflags_offset);

    Reader again("M4");
    ASSERT_EQ(again.read(), 0);
    EXPECT_EQ(again.message->tflags, 0);
    // The read pass shows only that the flags are gone. Reading the raw record at the same offset
    // shows that its type was changed in place.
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
    // Written first, so that the record starts at offset 0.
    rec_fputs(fp, REC_TYPE_RCPT, "r@x.test");
    rec_fputs(fp, REC_TYPE_TIME, "1700000000");
    rec_fputs(fp, REC_TYPE_FROM, "s@example.test");
    rec_fputs(fp, REC_TYPE_MESG, "");
    off_t data_offset = vstream_ftell(fp);
    // Equal to data_offset because the message has no content, so the size record below gives a
    // length of 0.
    off_t extra_offset = vstream_ftell(fp);
    rec_fputs(fp, REC_TYPE_XTRA, "");
    rec_fprintf(fp, REC_TYPE_SIZE, "%ld %ld %d", static_cast<long>(extra_offset - data_offset),
                static_cast<long>(data_offset), 1);
    rec_fputs(fp, REC_TYPE_END, "");
    ASSERT_EQ(vstream_fclose(fp), 0);
    Reader r("M5");
    EXPECT_EQ(r.read(), -1);
    // The failing recipient must not be handed out either.
    EXPECT_EQ(r.message->rcpt_list.len, 0);
}

// Read in passes of at most B recipients, a file hands out each live
// recipient exactly once and in file order, skips the done ones, and ends
// with nothing left unread. Recipients may lie in the envelope, after the
// content (the extracted segment), or among envelope records when the
// file says they are mixed.
TEST_F(ScheddMessageTest, PassesReadEachRecipientOnce) {
    enum class place { envelope, extracted, mixed };

    struct read_case {
        int recipients;
        int batch;
        int done_every; // every Nth recipient is done (0: none)
        place where;
    };

    // The batches cover a short only pass (3 of 10), a short last pass (10 by 4 gives 4, 4, 2), a
    // full last pass (10 by 5), and a file whose recipients are all done, which must give an empty
    // list.
    static const read_case cases[] = {
        {.recipients = 1, .batch = 1, .done_every = 0, .where = place::envelope},
        {.recipients = 3, .batch = 10, .done_every = 0, .where = place::envelope},
        {.recipients = 10, .batch = 4, .done_every = 0, .where = place::envelope},
        {.recipients = 10, .batch = 5, .done_every = 0, .where = place::envelope},
        {.recipients = 12, .batch = 5, .done_every = 3, .where = place::envelope},
        {.recipients = 7, .batch = 2, .done_every = 1, .where = place::envelope},
        {.recipients = 8, .batch = 3, .done_every = 2, .where = place::extracted},
        {.recipients = 9, .batch = 4, .done_every = 4, .where = place::mixed},
        {.recipients = 6, .batch = 1, .done_every = 5, .where = place::mixed},
    };

    log_capture_start();
    int file = 0;
    for (const read_case &c : cases) {
        std::string label = std::to_string(c.recipients) + " recipients, batch " +
                            std::to_string(c.batch) + ", done every " +
                            std::to_string(c.done_every) + ", place " +
                            std::to_string(static_cast<int>(c.where));
        Records rcpts;
        std::vector<std::string> live;
        for (int i = 0; i < c.recipients; i++) {
            std::string address = "r" + std::to_string(i) + "@x.test";
            // Counts from 1: with N = 3 and 12 recipients, i = 2, 5, 8 and 11 are done, which
            // leaves 8 live, read as 5 and 3.
            bool done = c.done_every > 0 && (i + 1) % c.done_every == 0;
            // Done recipients at odd positions get one done type and those at even positions the
            // other, so that the pass must skip both.
            int type = done ? (i % 2 ? REC_TYPE_DONE : REC_TYPE_DRCP) : REC_TYPE_RCPT;
            if (!done)
                live.push_back(address);
            // A recipient attribute that must go with its own recipient.
            rcpts.push_back({REC_TYPE_ORCP, "orig-" + address});
            rcpts.push_back({type, address});
        }
        Records r = {{REC_TYPE_TIME, "1700000000"}, {REC_TYPE_FROM, "s@example.test"}};
        if (c.where == place::envelope || c.where == place::mixed)
            r.insert(r.end(), rcpts.begin(), rcpts.end());
        // An envelope record after the recipients is read only in mixed files.
        if (c.where == place::mixed)
            r.push_back({REC_TYPE_ATTR, "log_ident=after-recipients"});
        r.insert(r.end(), {{REC_TYPE_MESG, ""}, {REC_TYPE_NORM, "body"}, {REC_TYPE_XTRA, ""}});
        if (c.where == place::extracted)
            r.insert(r.end(), rcpts.begin(), rcpts.end());
        r.push_back({REC_TYPE_END, ""});
        std::string id = "P" + std::to_string(file++);
        write_queue_file(id.c_str(), r,
                         c.where == place::mixed ? SCHEDD_READ_FLAG_MIXED_RCPT_OTHER : 0);

        // Both limits equal the batch size, so neither lets a pass read more than the case allows.
        var_schedd_rcpt_limit = c.batch;
        var_schedd_msg_rcpt_limit = c.batch;
        // Drops what earlier cases logged, so the check for warnings at the end concerns this file
        // alone.
        log_capture_clear();
        Reader reader(id.c_str());
        std::vector<std::string> read;
        for (int pass = 0;; pass++) {
            // Ends the test if the offset never returns to 0. The bound leaves room for an empty
            // pass after a full last batch.
            ASSERT_LE(pass, c.recipients + 1) << label;
            ASSERT_EQ(reader.read(), 0) << label << ", pass " << pass;
            // A reference to the message's own list, which is freed and set up again in place
            // after each pass but the last.
            const RECIPIENT_LIST &list = reader.message->rcpt_list;
            ASSERT_LE(list.len, c.batch) << label;
            for (int i = 0; i < list.len; i++) {
                read.push_back(list.info[i].address);
                // read.back() is the address just added, so an original address that slipped to a
                // neighbouring recipient shows up here.
                EXPECT_EQ(std::string(list.info[i].orig_addr), "orig-" + read.back()) << label;
            }
            if (reader.message->rcpt_offset == 0)
                break;
            // Only a full batch leaves recipients for another pass.
            EXPECT_EQ(list.len, c.batch) << label << ", pass " << pass;
            recipient_list_free(&reader.message->rcpt_list);
            recipient_list_init(&reader.message->rcpt_list, RCPT_LIST_VARIANT_QUEUE);
        }
        // One comparison finds lost, repeated and reordered recipients, as well as done ones that
        // were handed out.
        EXPECT_EQ(read, live) << label;
        EXPECT_EQ(reader.message->rcpt_unread, 0) << label;
        // Read in the first pass, and must survive the later ones.
        EXPECT_STREQ(reader.message->sender, "s@example.test") << label;
        if (c.where == place::mixed) {
            EXPECT_STREQ(reader.message->log_ident, "after-recipients") << label;
        }
        EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{}) << label;
    }
}

} // namespace
