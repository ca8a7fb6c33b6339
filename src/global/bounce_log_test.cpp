// bounce_log_test.cpp - reading the per-message status logs as the
// notification service writes them: an empty line, the old-style line
// (backwards_bounce_logfile_compatibility), recipient, original_recipient,
// offset, dsn_orig_rcpt, notify_flags, status, action, diag_type and
// diag_text, mta_type and mta_mname, reason, an empty line.
#include "bounce_log.h"
#include "log_capture.h"
#include "mail_queue.h"
#include "temp_queue_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks the log reader by writing log text into a temporary queue tree and comparing what comes
// back. The fixture's read_log does the round trip: it creates the file for one queue, reads until
// bounce_log_read gives null, and copies each result into an entry of plain strings. Tests then
// compare whole entries, usually built by defaults_with, and where it matters the captured
// warnings. The queue name is part of most cases because it selects the default status and action.
const char queue_id[] = "1A2B3C4D5E";

const std::string full_entry = "\n"
                               "<joe@example.com>: host mx.example.com said: 550 no such user\n"
                               "recipient=joe@example.com\n"
                               "original_recipient=Joe.Orig@example.com\n"
                               "offset=1234\n"
                               "dsn_orig_rcpt=rfc822;Joe.Orig@example.com\n"
                               "notify_flags=6\n"
                               "status=5.1.1\n"
                               "action=failed\n"
                               "diag_type=smtp\n"
                               "diag_text=550 5.1.1 no such user\n"
                               "mta_type=dns\n"
                               "mta_mname=mx.example.com\n"
                               "reason=host mx.example.com said: 550 no such user\n"
                               "\n";

// The null recipient, without the old-style line.
const std::string null_entry = "\n"
                               "recipient=<>\n"
                               "status=5.0.0\n"
                               "action=failed\n"
                               "reason=bounce of a bounce\n"
                               "\n";

// One entry as read: recipient fields, then the status fields.
struct entry {
    std::string address, orig_addr, dsn_orcpt;
    int notify;
    long offset;
    std::string status, action, reason, dtype, dtext, mtype, mname;

    // Compares all fields, so a test also notices a value that appears where none was expected.
    bool operator==(const entry &) const = default;
};

// Lets a failed comparison print the entry's fields. The bars keep empty fields visible.
std::ostream &operator<<(std::ostream &os, const entry &e) {
    return os << e.address << "|" << e.orig_addr << "|" << e.dsn_orcpt << "|" << e.notify << "|"
              << e.offset << "|" << e.status << "|" << e.action << "|" << e.reason << "|" << e.dtype
              << "|" << e.dtext << "|" << e.mtype << "|" << e.mname;
}

class BounceLog : public ::testing::Test {
protected:
    temp_queue_tree tree;

    // Capture starts before the test body, so warnings from its first read_log are included.
    void SetUp() override { log_capture_start(); }

    // Writes the log of queue_name and reads it back whole.
    std::vector<entry> read_log(const char *queue_name, const std::string &content) {
        std::string path = mail_queue_path(nullptr, queue_name, queue_id);
        // The directories must exist before write_file, since some queues use a subdirectory: the
        // defer log lands in defer/1/ while the bounce log lies directly in bounce/.
        EXPECT_EQ(mail_queue_mkdirs(path.c_str()), 0);
        // Tests call read_log repeatedly with one queue and the same queue_id, so this relies on
        // the write replacing the earlier content.
        write_file(path, content);

        std::vector<entry> got;
        BOUNCE_LOG *bp = bounce_log_open(queue_name, queue_id, O_RDONLY, 0);
        EXPECT_NE(bp, nullptr);
        // The expectation above has already recorded the failure; returning here keeps it from
        // becoming a null dereference.
        if (bp == nullptr)
            return got;
        RCPT_BUF *rcpt = rcpb_create();
        DSN_BUF *dsn = dsb_create();
        while (bounce_log_read(bp, rcpt, dsn) != nullptr) {
            const RECIPIENT &r = rcpt->rcpt;
            const DSN &d = dsn->dsn;
            // The strings are copied now because the next bounce_log_read resets the same rcpt and
            // dsn buffers.
            got.push_back(entry{r.address, r.orig_addr, r.dsn_orcpt, r.dsn_notify, (long)r.offset,
                                d.status, d.action, d.reason, d.dtype, d.dtext, d.mtype, d.mname});
        }
        EXPECT_EQ(bounce_log_close(bp), 0);
        rcpb_free(rcpt);
        dsb_free(dsn);
        return got;
    }

    // An entry in which only the named fields were set. The empty strings and zeros are what the
    // reader leaves after its reset.
    static entry defaults_with(std::string address, std::string status, std::string action,
                               std::string reason = "(description unavailable)") {
        return entry{address, "", "", 0, 0, status, action, reason, "", "", "", ""};
    }
};

// What full_entry must read as: notify and offset as numbers, the rest as text in the order of the
// members of entry.
const entry full_read = {"joe@example.com",
                         "Joe.Orig@example.com",
                         "rfc822;Joe.Orig@example.com",
                         6,
                         1234,
                         "5.1.1",
                         "failed",
                         "host mx.example.com said: 550 no such user",
                         "smtp",
                         "550 5.1.1 no such user",
                         "dns",
                         "mx.example.com"};

// Joined, the two texts have two empty lines in a row: one closes the first entry and the other is
// skipped as the opening of the second.
TEST_F(BounceLog, two_entries_then_the_end) {
    std::vector<entry> got = read_log(MAIL_QUEUE_BOUNCE, full_entry + null_entry);
    std::vector<entry> want = {
        full_read, defaults_with("(MAILER-DAEMON)", "5.0.0", "failed", "bounce of a bounce")};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(BounceLog, entry_without_its_empty_line_is_dropped) {
    // Removes the final newline, which is the closing empty line; the reason line keeps its own
    // newline.
    std::string cut = null_entry.substr(0, null_entry.size() - 1);
    // The complete entry before the cut one must still be returned.
    EXPECT_EQ(read_log(MAIL_QUEUE_BOUNCE, full_entry + cut), std::vector<entry>{full_read});
    EXPECT_EQ(read_log(MAIL_QUEUE_BOUNCE, "recipient=a@example.com"), std::vector<entry>{});
    EXPECT_EQ(read_log(MAIL_QUEUE_BOUNCE, ""), std::vector<entry>{});
}

TEST_F(BounceLog, defaults_depend_on_the_queue) {
    // The three leading empty lines must not yield entries of their own.
    const std::string only_recipient = "\n\n\nrecipient=a@example.com\n\n";
    EXPECT_EQ(read_log(MAIL_QUEUE_DEFER, only_recipient),
              std::vector<entry>{defaults_with("a@example.com", "4.0.0", "delayed")});
    for (const char *queue : {MAIL_QUEUE_BOUNCE, MAIL_QUEUE_TRACE})
        EXPECT_EQ(read_log(queue, only_recipient),
                  std::vector<entry>{defaults_with("a@example.com", "5.0.0", "failed")})
            << queue;
    // Defaults are filled field by field: the given status stays, while the missing action and
    // address are replaced.
    EXPECT_EQ(
        read_log(MAIL_QUEUE_DEFER, "\nstatus=4.4.1\n\n"),
        std::vector<entry>{defaults_with("(recipient address unavailable)", "4.4.1", "delayed")});
}

TEST_F(BounceLog, old_style_lines) {
    // Two blanks inside the reason survive; only those before its first character are skipped, as
    // the next case shows.
    EXPECT_EQ(
        read_log(MAIL_QUEUE_BOUNCE, "<>: returned  mail\n\n"),
        std::vector<entry>{defaults_with("(MAILER-DAEMON)", "5.0.0", "failed", "returned  mail")});
    EXPECT_EQ(read_log(MAIL_QUEUE_BOUNCE, "<a@example.com>:   spaced\n\n"),
              std::vector<entry>{defaults_with("a@example.com", "5.0.0", "failed", "spaced")});
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
    // Without ">: " the line is dropped with a warning, but the entry goes on and takes its
    // recipient from the next line.
    EXPECT_EQ(read_log(MAIL_QUEUE_BOUNCE, "<a@example.com> no colon here at all, a long line\n"
                                          "recipient=b@example.com\n\n"),
              std::vector<entry>{defaults_with("b@example.com", "5.0.0", "failed")});
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{
                  "bounce/1A2B3C4D5E: malformed record: <a@example.com> no colon here ..."});
}

// Each rejected value must leave the field at 0. Offset 0 is not positive, -5 and 12x are not all
// digits, and the long run of nines overflows. Notify values 3 and 16 are numbers but do not pass
// the checks on the flags, while 1 and 14 do.
TEST_F(BounceLog, invalid_numbers_are_ignored) {
    struct {
        const char *lines;
        int notify;
        long offset;
    } cases[] = {
        {"notify_flags=3\noffset=0\n", 0, 0},
        {"notify_flags=1\noffset=99\n", 1, 99},
        {"notify_flags=14\noffset=-5\n", 14, 0},
        {"notify_flags=16\noffset=12x\n", 0, 0},
        {"notify_flags=x\noffset=99999999999999999999999\n", 0, 0},
    };

    for (const auto &c : cases) {
        // The recipient line comes first and the added newline closes the entry, so it is returned
        // even when both numbers are ignored.
        std::vector<entry> got =
            read_log(MAIL_QUEUE_BOUNCE, std::string("recipient=a@b\n") + c.lines + "\n");
        // An assertion rather than an expectation, because got[0] below needs an element.
        ASSERT_EQ(got.size(), 1u) << c.lines;
        EXPECT_EQ(got[0].notify, c.notify) << c.lines;
        EXPECT_EQ(got[0].offset, c.offset) << c.lines;
    }
}

TEST_F(BounceLog, control_characters_read_as_question_marks) {
    // The literal is split after \x01 because a following b would be read as another hex digit of
    // the escape.
    std::vector<entry> got =
        read_log(MAIL_QUEUE_BOUNCE, "recipient=a\x01"
                                    "b@example.com\nreason=bad\x7f\xc3\xa9 text\n\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "a?b@example.com");
    // Replacement works on bytes: \x7f gives one question mark, and the two bytes \xc3\xa9 give
    // one each.
    EXPECT_EQ(got[0].reason, "bad??? text");
}

TEST_F(BounceLog, malformed_and_unknown_lines_are_warned_and_skipped) {
    // Each bad line takes a different path. "colour" splits but has no field, "status 4.4.1" has
    // no equals sign, and the lines that begin with a blank or '=' are neither an attribute nor
    // the old form. The blanks around "kept" are trimmed.
    std::vector<entry> got = read_log(MAIL_QUEUE_DEFER, "recipient=a@example.com\n"
                                                        "colour=blue\n"
                                                        "status 4.4.1\n"
                                                        " reason=leading blank\n"
                                                        "=x\n"
                                                        "reason = kept \n"
                                                        "\n");
    // The status is the default of the defer queue, since the malformed status line stored
    // nothing.
    EXPECT_EQ(got, std::vector<entry>{defaults_with("a@example.com", "4.0.0", "delayed", "kept")});
    // Warnings are expected in line order, each beginning with the path of the log.
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{
                  "defer/1/1A2B3C4D5E: unknown attribute name: colour, ignored",
                  "defer/1/1A2B3C4D5E: malformed record: missing '=' after attribute name",
                  "defer/1/1A2B3C4D5E: malformed record:  reason=leading blank...",
                  "defer/1/1A2B3C4D5E: malformed record: =x...",
              }));
}

TEST_F(BounceLog, later_lines_overwrite_and_buffers_start_empty) {
    std::vector<entry> got = read_log(MAIL_QUEUE_BOUNCE, "recipient=a@example.com\n"
                                                         "recipient=b@example.com\n"
                                                         "diag_type=smtp\n"
                                                         "diag_text=550 x\n"
                                                         "\n"
                                                         "recipient=c@example.com\n"
                                                         "\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].address, "b@example.com");
    EXPECT_EQ(got[0].dtext, "550 x");
    // Compares the whole second entry, so diag_type or diag_text left over from the first would
    // fail here.
    EXPECT_EQ(got[1], defaults_with("c@example.com", "5.0.0", "failed"));
}

TEST_F(BounceLog, a_missing_log_is_null_with_errno) {
    // Cleared first, so that the ENOENT checked below comes from this open.
    errno = 0;
    EXPECT_EQ(bounce_log_open(MAIL_QUEUE_BOUNCE, "FFFFFF", O_RDONLY, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
