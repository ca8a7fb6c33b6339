// Tests of the queue listing over hand-made queue files in a private queue
// tree: sizes and the trailer, records after the content and behind
// pointers, damaged size records, unprintable addresses and reasons, and
// files that are incomplete or vanish between the check and the open.
#include "queuelist_list.h"

#include "log_capture.h"
#include "memory_stream.h"
#include "queue_content.h"
#include "temp_queue_tree.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each test writes queue files into a temporary tree, runs the listing into memory and compares
// the text with one put together by the fixture's line, rcpt, reason and trailer helpers. Those
// helpers repeat the short column layout on their own, so a change of layout has to be made here
// as well. message builds the records, write_file stores them and returns the file size that the
// expected text needs. SetUp resets the global parameters, the time zone and the hook before each
// test.
constexpr char HEADER[] = "-Queue ID- --Size-- ----Arrival Time---- -Sender/Recipient-------\n";
constexpr char ARRIVAL[] = "1700000000 0"; // Tue Nov 14 22:13:20 2023 UTC
// The final blank belongs to the text: it is the twentieth character of the time column.
constexpr char ARRIVAL_TEXT[] = "Tue Nov 14 22:13:20 ";

class QueuelistTest : public ::testing::Test {
protected:
    temp_queue_tree tree{"hash_queue_names =\n"};
    std::string empty_addr = "MAILER-DAEMON";

    void SetUp() override {
        // Arrival times are shown in local time, so the zone is pinned to make ARRIVAL_TEXT hold
        // on every machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // The global points into the fixture's own string, which outlives the test body.
        var_empty_addr = empty_addr.data();
        var_dup_filter_limit = 1000;
        queuelist_checked_hook = nullptr;
        log_capture_start();
    }

    // A failed assertion can leave a test early, so the hook is cleared here and not at the end of
    // the test that set it.
    void TearDown() override { queuelist_checked_hook = nullptr; }

    // A complete queue file; its size in bytes.
    off_t write_file(const std::string &queue, const std::string &id,
                     const std::vector<queue_record> &records, mode_t mode = 0700) {
        std::string path = tree.path(queue + "/" + id);
        vstream_fclose(open_queue_content(path, records));
        // The execute bit of the owner marks a queue file as complete; a test passes 0600 to get
        // an unfinished one.
        chmod(path.c_str(), mode);
        struct stat st;
        stat(path.c_str(), &st);
        return st.st_size;
    }

    void write_defer_log(const std::string &id, const std::string &text) {
        std::ofstream(tree.path("defer/" + id)) << text;
    }

    static std::string listing() {
        return written_by([](VSTREAM *out) {
            char service[] = "queuelist";
            // The service receives only the words left after the options, so an empty list is the
            // normal call.
            char *argv[] = {nullptr};
            queuelist_service(out, service, argv);
        });
    }

    static std::string line(const std::string &id_mark, long size, const std::string &sender) {
        char buf[300];
        // ARRIVAL_TEXT brings its own last blank and the format adds the column gap, so two blanks
        // stand before the sender.
        snprintf(buf, sizeof(buf), "%-11s %7ld %s %s\n", id_mark.c_str(), size, ARRIVAL_TEXT,
                 sender.c_str());
        return buf;
    }

    static std::string rcpt(const std::string &address) {
        // The address starts after 10 + 1 + 8 + 1 + 20 + 1 = 41 columns.
        return std::string(41, ' ') + address + "\n";
    }

    static std::string reason(const std::string &text) {
        size_t pad = text.size() < 76 ? 76 - text.size() : 0;
        return std::string(pad, ' ') + "(" + text + ")\n";
    }

    static std::string trailer(unsigned long bytes, int files) {
        return "\n-- " + std::to_string(bytes / 1024) + " Kbytes in " + std::to_string(files) +
               (files == 1 ? " Request.\n" : " Requests.\n");
    }
};

// Size and time records go before the sender, because the message line is written as soon as the
// sender is read. An empty size_record leaves the size record out, and late_rcpts end up behind
// the content.
std::vector<queue_record> message(const std::string &size_record, const std::string &sender,
                                  const std::vector<std::string> &rcpts,
                                  const std::vector<std::string> &late_rcpts = {}) {
    std::vector<queue_record> records;
    if (!size_record.empty())
        records.emplace_back('C', size_record);
    records.emplace_back('T', ARRIVAL);
    records.emplace_back('S', sender);
    for (const std::string &r : rcpts)
        records.emplace_back('R', r);
    records.emplace_back('M', "");
    for (const queue_record &r : content_of_lines({"Subject: x", "", "body"}))
        records.push_back(r);
    records.pop_back(); // its end record: late recipients go before it
    for (const std::string &r : late_rcpts)
        records.emplace_back('R', r);
    records.emplace_back('E', "");
    return records;
}

// The content's length as the size record states it: the N records, up to
// the X record.
constexpr long CONTENT_BYTES = 12 + 2 + 6;

TEST_F(QueuelistTest, EmptyAndIncompleteFilesGiveTheEmptyText) {
    // Covers the empty tree first; the unfinished file below must then change nothing, not even
    // bring out the header.
    EXPECT_EQ(listing(), "Mail queue is empty\n");
    write_file("incoming", "AB12", message("", "a@x", {"b@x"}), 0600);
    EXPECT_EQ(listing(), "Mail queue is empty\n");
}

TEST_F(QueuelistTest, SizeRecordRecipientsAfterTheContentAndTheTrailer) {
    std::string size = std::to_string(CONTENT_BYTES) + " 100 1 0";
    off_t bytes = write_file("incoming", "AB12", message(size, "a@x", {"b@x"}, {"late@x"}));
    // The entry shows the 20 content bytes, while the trailer counts the whole file.
    EXPECT_EQ(listing(), HEADER + line("AB12 ", CONTENT_BYTES, "a@x") + rcpt("b@x") +
                             rcpt("late@x") + trailer(bytes, 1));
    EXPECT_TRUE(logged_texts().empty());
}

TEST_F(QueuelistTest, BadOrMissingSizeRecordShowsTheFileSize) {
    // "0" and "-5" are readable numbers and give no warning, but like a missing or damaged record
    // they make the entry show the file size. The empty sender also exercises the substitute
    // address.
    const struct {
        const char *size_record;
        bool warned;
    } cases[] = {
        {.size_record = "", .warned = false},
        {.size_record = "0 100 1 0", .warned = false},
        {.size_record = "-5 100 1 0", .warned = false},
        {.size_record = "junk", .warned = true},
    };
    for (const auto &c : cases) {
        // Each round must see only its own warnings, or the one from "junk" could be credited to
        // another case.
        log_capture_clear();
        off_t bytes = write_file("hold", "CD34", message(c.size_record, "", {"b@x"}));
        EXPECT_EQ(listing(), HEADER + line("CD34!", bytes, "MAILER-DAEMON") + rcpt("b@x") +
                                 trailer(bytes, 1))
            << c.size_record;
        EXPECT_EQ(logged_labelled(),
                  c.warned ? std::vector<std::string>{"warning: CD34: malformed size record: junk"}
                           : std::vector<std::string>{})
            << c.size_record;
    }
}

TEST_F(QueuelistTest, RecipientBehindAPointerRecordIsListed) {
    // S, a pointer to the appended R, and the pointer back after it.
    std::vector<queue_record> records = {{'T', ARRIVAL}, {'S', "a@x"}};
    std::string head;
    // One length byte is enough here, since both texts are shorter than 128 bytes.
    for (const queue_record &r : records)
        head += std::string(1, r.first) + char(r.second.size()) + r.second;
    // The time record takes 14 bytes and the sender record 5, so the pointer sits at 19 and ends
    // at 36. The end record fills 36 and 37, the moved recipient starts at 38, and the second
    // pointer leads back to 36. A reader that ignored the first pointer would stop at the end
    // record and miss moved@x.
    size_t pointer_at = head.size();
    // Pointer records take fixed room: type, length byte, 15 digits.
    size_t tail_at = pointer_at + 17 + 2; // then an E record
    char pointer[16], back[16];
    snprintf(pointer, sizeof(pointer), "%15zu", tail_at);
    snprintf(back, sizeof(back), "%15zu", pointer_at + 17);
    records.emplace_back('p', pointer);
    records.emplace_back('E', "");
    records.emplace_back('R', "moved@x");
    records.emplace_back('p', back);
    off_t bytes = write_file("active", "EF56", records);
    EXPECT_EQ(listing(), HEADER + line("EF56*", bytes, "a@x") + rcpt("moved@x") +
                             trailer(bytes, 1));
}

TEST_F(QueuelistTest, DeferredRecipientsGroupedByReasonAndNotRepeated) {
    off_t bytes = write_file(
        "deferred", "GH78", message("", "a@x", {"d1@x", "d2@x", "d3@x", "new@x"}));
    // Longer than the 76 columns, so this reason must appear without padding and uncut.
    std::string long_reason(80, 'r');
    write_defer_log("GH78", "recipient=d1@x\nreason=busy\n\n"
                            "recipient=d2@x\nreason=busy\n\n"
                            "recipient=d3@x\nreason=" + long_reason + "\n\n"
                            "recipient=d1@x\nreason=bell\x07here\n\n");
    // "busy" is printed once for two recipients. d1@x appears again under its second reason,
    // because the log itself is not filtered; from the queue file only new@x is added.
    EXPECT_EQ(listing(), HEADER + line("GH78 ", bytes, "a@x") + reason("busy") + rcpt("d1@x") +
                             rcpt("d2@x") + reason(long_reason) + rcpt("d3@x") +
                             reason("bell?here") + rcpt("d1@x") + rcpt("new@x") +
                             trailer(bytes, 1));
}

TEST_F(QueuelistTest, UnprintableAndQuotedAddresses) {
    off_t bytes = write_file("incoming", "IJ90",
                             message("", "we ird\x01@x", {"j\xc3\xb6rg@x", "a\x1b[2J@x"}));
    // The blank, the control byte and the bracket lead to quotes. The two bytes of the accented
    // letter do not, and each becomes its own "?".
    EXPECT_EQ(listing(), HEADER + line("IJ90 ", bytes, "\"we ird?\"@x") + rcpt("j??rg@x") +
                             rcpt("\"a?[2J\"@x") + trailer(bytes, 1));
}

TEST_F(QueuelistTest, ThousandTwentyThreeBytesAreZeroKbytes) {
    std::vector<queue_record> records = message("", "a@x", {"b@x"});
    off_t bytes = write_file("incoming", "KL12", records);
    // Grow the body line until the file has exactly 1023 bytes (its
    // length then takes two bytes).
    records[5].second += std::string(1023 - bytes - 1, 'x');
    bytes = write_file("incoming", "KL12", records);
    // The expected 0 rests on this size: 1023 / 1024 is 0, while one more byte would give 1.
    ASSERT_EQ(bytes, 1023);
    EXPECT_EQ(listing(), HEADER + line("KL12 ", bytes, "a@x") + rcpt("b@x") +
                             "\n-- 0 Kbytes in 1 Request.\n");
}

TEST_F(QueuelistTest, FileRemovedAfterTheCheckIsCountedWithoutALine) {
    off_t bytes = write_file("incoming", "MN34", message("", "a@x", {"b@x"}));
    write_file("incoming", "OP56", message("", "a@x", {"b@x"}));
    // The hook is a plain function pointer, so the lambda can capture nothing and the ID is
    // written out in it. The relative path works because the queue tree is the current directory.
    queuelist_checked_hook = [](const char *queue_name, const char *queue_id) {
        if (std::string(queue_id) == "OP56")
            unlink((std::string(queue_name) + "/" + queue_id).c_str());
    };
    std::string text = listing();
    // OP56 leaves only its separator: an extra blank line at the end when it comes second, or
    // right under the header when it comes first. It still counts as a request but adds no bytes.
    std::string entry = line("MN34 ", bytes, "a@x") + rcpt("b@x");
    // Directory order decides which of the two comes first.
    EXPECT_TRUE(text == HEADER + entry + "\n" + trailer(bytes, 2) ||
                text == std::string(HEADER) + "\n" + entry + trailer(bytes, 2))
        << text;
}

TEST_F(QueuelistTest, MaildropComesFirstAndHoldLast) {
    // The hold file is created first, so creation order cannot produce the expected order by
    // accident. With no recipients, each entry is a single line.
    off_t held = write_file("hold", "QR78", message("", "h@x", {}));
    off_t dropped = write_file("maildrop", "ST90", message("", "m@x", {}));
    EXPECT_EQ(listing(), HEADER + line("ST90 ", dropped, "m@x") + "\n" +
                             line("QR78!", held, "h@x") + trailer(held + dropped, 2));
}

void list_with_extra_word(void) {
    char service[] = "queuelist";
    char word[] = "extra";
    char *argv[] = {word, nullptr};
    queuelist_service(VSTREAM_OUT, service, argv);
}

TEST(QueuelistDeathTest, ExtraCommandLineWordIsFatal) {
    // The check comes before anything is written, and msg_fatal ends the process with status 1.
    EXPECT_EXIT(list_with_extra_word(), ::testing::ExitedWithCode(1),
                "unexpected command-line argument: extra");
}

} // namespace
