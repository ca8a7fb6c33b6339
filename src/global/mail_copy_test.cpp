// mail_copy_test.cpp - envelope lines, line escapes, and a mailbox left as
// it was after every kind of failure.
#include "file_limit.h"
#include "log_capture.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "queue_content.h"
#include "rec_type.h"
#include "test_support.h"
#include "vstream.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs mail_copy() on small queue files and compares the mailbox, the result bits and the status
// text with what is expected. copy() does the usual steps: it writes the old mailbox content,
// builds the queue file from records and appends to the mailbox. Tests that must alter the source
// between opening and copying do these steps themselves. The mode of the queue file shows whether
// it was marked corrupt, and why is shared by all the copies within one test.
class MailCopy : public ::testing::Test {
protected:
    temp_dir dir;
    std::string queue_path = dir.file("queuefile");
    std::string mbox_path = dir.file("mailbox");
    DSN_BUF *why = dsb_create();

    void SetUp() override {
        log_capture_start();
        // The fault code is a global, so it is cleared before and after each test; a code left
        // over would make the copies of the next test fail.
        var_fault_inj_code = 0;
        var_owner_uid = geteuid();
        var_owner_gid = getegid();
    }

    void TearDown() override {
        var_fault_inj_code = 0;
        dsb_free(why);
    }

    // Appends the message to the mailbox, which starts with old_content.
    int copy(const std::vector<queue_record> &records, int flags, const char *sender = "",
             const char *orig_rcpt = "", const char *delivered = "user@example.com",
             const char *eol = "\n", const std::string &old_content = "") {
        write_file(mbox_path, old_content);
        VSTREAM *src = open_queue_content(queue_path, records);
        // Without O_CREAT the mailbox has to exist already, and O_APPEND puts new data behind
        // old_content. mail_copy() closes dst itself, so only src is left to close here.
        VSTREAM *dst = vstream_fopen(mbox_path.c_str(), O_WRONLY | O_APPEND, 0);
        int status = mail_copy(sender, orig_rcpt, delivered, src, dst, flags, eol, why);
        vstream_fclose(src);
        return status;
    }

    // The mask drops the file type bits and keeps the permissions. In these tests 0600 means an
    // untouched queue file and 0400 one that was marked corrupt.
    mode_t queue_mode() {
        struct stat st;
        stat(queue_path.c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(MailCopy, envelope_lines_of_the_null_sender) {
    // MAIL_COPY_ADD_ORIG_RCPT is set, yet the expected text has no X-Original-To line, because an
    // empty original recipient is left out.
    int flags = MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT |
                MAIL_COPY_ADD_DELIVERED | MAIL_COPY_TO_FILE;
    ASSERT_EQ(copy(content_of_lines({"Subject: x", "", "body"}), flags), 0);
    std::string out = read_file(mbox_path);
    // "From MAILER-DAEMON", two blanks and the 24 bytes of an asctime date.
    EXPECT_TRUE(std::regex_match(out, std::regex("From MAILER-DAEMON  [A-Z][a-z]{2} [A-Z][a-z]{2} "
                                                 "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"
                                                 "Return-Path: <>\n"
                                                 "Delivered-To: user@example.com\n"
                                                 "Subject: x\n\nbody\n")))
        << out;
}

TEST_F(MailCopy, envelope_addresses_are_quoted) {
    int flags = MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT | MAIL_COPY_ADD_DELIVERED;
    // Only a local part that needs quotes gets them: "a b" for its blank and c"d for its quote,
    // which also gains a backslash. Orig stays bare.
    ASSERT_EQ(copy(content_of_lines({"body"}), flags, "a b@example.com", "Orig@example.com",
                   "c\"d@example.com"),
              0);
    EXPECT_EQ(read_file(mbox_path), "Return-Path: <\"a b\"@example.com>\n"
                                    "X-Original-To: Orig@example.com\n"
                                    "Delivered-To: \"c\\\"d\"@example.com\n"
                                    "body\n");
}

TEST_F(MailCopy, escapes_pieces_and_line_ends) {
    // At a line start "From " gains a '>' and a dot is doubled, while "Fromage" lacks the blank
    // and is left alone. "From par" is a CONT piece, so "From tial" continues its line and is not
    // escaped. No NORM record follows "last piece", so mail_copy() adds the line end itself and
    // then the blank line.
    std::vector<queue_record> records = {
        {REC_TYPE_NORM, "From here"},  {REC_TYPE_NORM, "Fromage"},  {REC_TYPE_NORM, "."},
        {REC_TYPE_NORM, ".From x"},    {REC_TYPE_CONT, "From par"}, {REC_TYPE_NORM, "From tial"},
        {REC_TYPE_CONT, "last piece"}, {REC_TYPE_XTRA, ""}};
    int flags = MAIL_COPY_ESCAPE_FROM | MAIL_COPY_DOT_STUFF | MAIL_COPY_END_BLANK;
    ASSERT_EQ(copy(records, flags, "", "", "", "\r\n"), 0);
    EXPECT_EQ(read_file(mbox_path), ">From here\r\nFromage\r\n..\r\n..From x\r\n"
                                    ">From parFrom tial\r\nlast piece\r\n\r\n");
}

TEST_F(MailCopy, injected_faults_leave_the_mailbox_as_it_was) {
    struct fault {
        int code;
        int result;
        mode_t queue_mode;
        const char *status;
    };

    // Codes 1, 2 and 3 are FAULT_BAD_END, FAULT_READ and FAULT_WRITE of mail_copy.cpp. The first
    // expects an empty status because corruption alone does not fill why; the other two inject
    // ENOENT, which ends up as 5.3.0.
    for (const fault &f :
         {fault{1, MAIL_COPY_FAIL_CORRUPT, 0400, ""}, fault{2, MAIL_COPY_FAIL_READ, 0600, "5.3.0"},
          fault{3, MAIL_COPY_FAIL_WRITE, 0600, "5.3.0"}}) {
        var_fault_inj_code = f.code;
        // why outlives a round, so the status of one case must not be left standing for the next.
        dsb_reset(why);
        EXPECT_EQ(copy(content_of_lines({"line 1", "line 2"}),
                       MAIL_COPY_TO_FILE | MAIL_COPY_FROM_LINE, "", "", "", "\n", "old message\n"),
                  f.result)
            << f.code;
        EXPECT_EQ(read_file(mbox_path), "old message\n") << f.code;
        EXPECT_EQ(queue_mode(), f.queue_mode) << f.code;
        EXPECT_STREQ(vstring_str(why->status), f.status) << f.code;
    }
    // why still holds the last round, which injected the write error.
    EXPECT_STREQ(vstring_str(why->reason), "error writing message: No such file or directory");
    EXPECT_STREQ(vstring_str(why->dtext), "input/output error");
}

TEST_F(MailCopy, content_that_ends_badly_marks_the_queue_file_corrupt) {
    // The first content ends with a record other than REC_TYPE_XTRA, the second with no end record
    // at all. Neither comes with a read error, so both count as corrupt.
    for (auto records : {std::vector<queue_record>{{REC_TYPE_NORM, "a"}, {REC_TYPE_END, ""}},
                         std::vector<queue_record>{{REC_TYPE_NORM, "a"}}}) {
        EXPECT_EQ(copy(records, MAIL_COPY_TO_FILE, "", "", "", "\n", "old\n"),
                  MAIL_COPY_FAIL_CORRUPT);
        EXPECT_EQ(read_file(mbox_path), "old\n");
        EXPECT_EQ(queue_mode(), 0400u);
    }
    // A record cut short by the end of the file.
    VSTREAM *src = open_queue_content(queue_path, content_of_lines({"a line", "another line"}));
    // The file is cut by its path while src already has it open, so the copy works on the
    // shortened file.
    ASSERT_EQ(truncate(queue_path.c_str(), 10), 0);
    write_file(mbox_path, "old\n");
    VSTREAM *dst = vstream_fopen(mbox_path.c_str(), O_WRONLY | O_APPEND, 0);
    EXPECT_EQ(mail_copy("", "", "", src, dst, MAIL_COPY_TO_FILE, "\n", why),
              MAIL_COPY_FAIL_CORRUPT);
    vstream_fclose(src);
    EXPECT_EQ(read_file(mbox_path), "old\n");
    EXPECT_EQ(queue_mode(), 0400u);
}

TEST_F(MailCopy, a_failed_read_is_no_corruption) {
    struct read_case {
        int err;
        const char *status;
    };

    // EIO, ESTALE and EAGAIN may pass, so they give a 4.x.x status and a later attempt; EACCES
    // stands for the errors that get the permanent 5.3.0.
    for (const read_case &c : {read_case{EIO, "4.3.0"}, read_case{ESTALE, "4.3.0"},
                               read_case{EAGAIN, "4.3.0"}, read_case{EACCES, "5.3.0"}}) {
        write_file(mbox_path, "old\n");
        VSTREAM *src = open_queue_content(queue_path, content_of_lines({"a", "b"}));
        // The replacement read function takes the error number from the context pointer, so each
        // errno can be raised without a real I/O failure.
        vstream_control(src, CA_VSTREAM_CTL_READ_FN(failing_read),
                        CA_VSTREAM_CTL_CONTEXT(reinterpret_cast<void *>(intptr_t(c.err))),
                        CA_VSTREAM_CTL_END);
        VSTREAM *dst = vstream_fopen(mbox_path.c_str(), O_WRONLY | O_APPEND, 0);
        EXPECT_EQ(mail_copy("", "", "", src, dst, MAIL_COPY_TO_FILE, "\n", why),
                  MAIL_COPY_FAIL_READ);
        vstream_fclose(src);
        EXPECT_EQ(read_file(mbox_path), "old\n");
        // An unchanged mode shows that the file was not marked corrupt, although the content ended
        // without REC_TYPE_XTRA here too.
        EXPECT_EQ(queue_mode(), 0600u) << c.err;
        EXPECT_STREQ(vstring_str(why->status), c.status) << c.err;
        EXPECT_EQ(std::string(vstring_str(why->reason)),
                  std::string("error reading message: ") + strerror(c.err));
    }
}

TEST_F(MailCopy, line_breaks_in_envelope_addresses_write_nothing) {
    struct address_case {
        int flags;
        const char *sender;
        const char *orig_rcpt;
        const char *delivered;
        const char *status;
        const char *reason;
    };

    // Each case asks for a single envelope line, so just one address is checked at a time. A bad
    // sender gives 5.1.7, a bad recipient of either kind 5.1.3.
    for (const address_case &c : {
             address_case{MAIL_COPY_FROM_LINE, "evil\nFrom x@y", "", "", "5.1.7",
                          "sender address contains a carriage return or line feed"},
             address_case{MAIL_COPY_ADD_RETURN_PATH, "evil\r@y", "", "", "5.1.7",
                          "sender address contains a carriage return or line feed"},
             address_case{MAIL_COPY_ADD_ORIG_RCPT, "", "a\n@b", "", "5.1.3",
                          "recipient address contains a carriage return or line feed"},
             address_case{MAIL_COPY_ADD_DELIVERED, "", "", "a@b\nX-Evil: 1", "5.1.3",
                          "recipient address contains a carriage return or line feed"},
         }) {
        EXPECT_EQ(copy(content_of_lines({"body"}), c.flags | MAIL_COPY_TO_FILE, c.sender,
                       c.orig_rcpt, c.delivered, "\n", "old\n"),
                  MAIL_COPY_FAIL_WRITE);
        EXPECT_EQ(read_file(mbox_path), "old\n");
        EXPECT_STREQ(vstring_str(why->status), c.status);
        EXPECT_STREQ(vstring_str(why->reason), c.reason);
    }
    // An address that is not written is not checked.
    EXPECT_EQ(copy(content_of_lines({"body"}), 0, "a\nb", "c\nd", "e\nf"), 0);
}

TEST_F(MailCopy, a_file_size_limit_bounces_as_mailbox_full) {
    // The limit is set in a child, so it cannot reach the tests that run later in this process.
    child_result r = run_in_child([&] {
        set_file_limit(20000);
        // The text is 100 lines of 101 bytes, 10100 in all. The queue file stays below 20000, as
        // mail_copy() demands of its source, but 15000 + 10100 = 25100 does not fit, so the write
        // fails and the mailbox goes back to 15000 bytes.
        int status = copy(content_of_lines(std::vector<std::string>(100, std::string(100, 'x'))),
                          MAIL_COPY_TO_FILE, "", "", "", "\n", std::string(15000, 'o'));
        printf("%d %s %zu|%s", status, vstring_str(why->status), read_file(mbox_path).size(),
               vstring_str(why->reason));
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out, "4 5.2.2 15000|error writing message: File too large");
}

} // namespace
