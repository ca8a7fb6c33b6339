// The notice templates: the built-in texts as the print modes show them,
// the template file reader, the checks that fall back to the built-in
// text, and the time macros.
#include "bounce_params.h"
#include "bounce_template.h"
#include "log_capture.h"
#include "mail_conf.h"
#include "memory_stream.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// collect() gets no context argument apart from the stream, so the lines it is handed go to this
// file-level vector, where expand() picks them up.
std::vector<std::string> expanded;

// Matches BOUNCE_OUT_FN. A null text stands for an empty line and is stored as an empty string,
// because a std::string must not be built from null. The result 0 tells the caller that the write
// succeeded.
int collect(VSTREAM *, const char *text) {
    expanded.emplace_back(text ? text : "");
    return 0;
}

// Clears the shared vector first, so that the result holds the lines of this call alone, and
// returns a copy that later calls leave untouched. The stream can be null because collect()
// ignores it. This call also triggers the parsing of a loaded text, so tests make it before they
// look at parsed fields or at warnings about the content.
std::vector<std::string> expand(BOUNCE_TEMPLATE *tp) {
    expanded.clear();
    bounce_template_expand(collect, nullptr, tp);
    return expanded;
}

// A template set with the file text loaded (path "test_input").
struct loaded_set {
    BOUNCE_TEMPLATES *ts;

    // The stream can be closed before a template is used, since bounce_template_load() keeps
    // copies of the origin and the text. Errors in the file's own syntax end the process here,
    // while errors inside a template text show up later, in expand().
    explicit loaded_set(const std::string &file) : ts(bounce_templates_create()) {
        VSTREAM *fp = stream_of(file);
        bounce_templates_load(fp, ts);
        vstream_fclose(fp);
    }

    ~loaded_set() { bounce_templates_free(ts); }
};

class bounce_template_test : public ::testing::Test {
protected:
    // Fixes the settings that the $name macros read, so the expected texts don't depend on the
    // machine. Both times are in seconds: 5 * 86400 is 432000, which the tests expect back as 5
    // days or 7200 minutes.
    void SetUp() override {
        mail_conf_update("myhostname", "mail.example.test");
        var_delay_warn_time = 0;
        var_max_queue_time = 5 * 86400;
        log_capture_start();
    }
};

// The file form keeps $myhostname as a name and includes the header lines, unlike the expanded
// form below.
const char failure_dump[] = "failure_template = <<EOF\n"
                            "Charset: us-ascii\n"
                            "From: MAILER-DAEMON (Mail Delivery System)\n"
                            "Subject: Undelivered Mail Returned to Sender\n"
                            "Postmaster-Subject: Postmaster Copy: Undelivered Mail\n"
                            "\n"
                            "This is the mail system at host $myhostname.\n"
                            "\n"
                            "I'm sorry to have to inform you that your message could not\n"
                            "be delivered to one or more recipients. It's attached below.\n"
                            "\n"
                            "For further assistance, please send mail to postmaster.\n"
                            "\n"
                            "If you do so, please include this problem report. You can\n"
                            "delete your own text from the attached returned message.\n"
                            "\n"
                            "                   The mail system\n"
                            "EOF\n";

// The expanded form has the host name filled in from SetUp() and shows no headers, only the
// message text.
const char verify_expanded[] = "expanded_verify_text = <<EOF\n"
                               "This is the mail system at host mail.example.test.\n"
                               "\n"
                               "Enclosed is the mail delivery report that you requested.\n"
                               "\n"
                               "                   The mail system\n"
                               "EOF\n";

} // namespace

TEST_F(bounce_template_test, print_modes_show_the_built_in_texts) {
    // With an empty file the reader's loop ends at once, so the four templates keep their built-in
    // texts.
    loaded_set set("");
    std::string dump = written_by([&](VSTREAM *out) { bounce_templates_dump(out, set.ts); });
    // The failure template is printed first, so the dump must start with it. The array size
    // includes the closing null character, hence the - 1 to get the length of the text.
    EXPECT_EQ(dump.substr(0, sizeof(failure_dump) - 1), failure_dump);
    // The empty line between the two blocks comes from bounce_templates_dump(), which writes it
    // before each template but the first.
    EXPECT_NE(dump.find("EOF\n\ndelay_template = <<EOF\n"), std::string::npos);
    // success and verify have no postmaster copy.
    EXPECT_NE(dump.find("Subject: Successful Mail Delivery Report\n\nThis is"), std::string::npos);
    // Nothing may follow the last end marker, so the separator must not be written after the final
    // block.
    EXPECT_EQ(dump.substr(dump.size() - 4), "EOF\n");

    std::string text = written_by([&](VSTREAM *out) { bounce_templates_expand(out, set.ts); });
    // The verify template is printed last, so its text is compared with the tail of the output.
    EXPECT_EQ(text.substr(text.size() - (sizeof(verify_expanded) - 1)), verify_expanded);
    // The delay time of 0 seconds gives 0 hours, and 432000 seconds / 86400 gives 5 days.
    EXPECT_NE(text.find("\nYour message could not be delivered for more than 0 hour(s).\n"
                        "It will be retried until it is 5 day(s) old.\n"),
              std::string::npos);
    // A result of 0 hours is not worth a warning when the setting itself is 0; time_macros below
    // has the case where it is.
    EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{});
}

TEST_F(bounce_template_test, file_with_here_documents) {
    loaded_set set("# comment\n"
                   "\n"
                   "failure_template = <<EOF\n"
                   "From: Mail Robot <robot@example.test>\n"
                   "Subject: Your mail came back\n"
                   "\n"
                   "Hello from $myhostname.\n"
                   "\n"
                   "Bye.\n"
                   "EOF\n"
                   "delay_template = << END\n"
                   "Late by $delay_warning_time_hours hours\n");
    BOUNCE_TEMPLATE *tp = set.ts->failure;
    // Expanding comes first because the text is parsed at first use; the header fields checked
    // next have the file's values only after that.
    EXPECT_EQ(expand(tp), (std::vector<std::string>{"Hello from mail.example.test.", "", "Bye."}));
    EXPECT_STREQ(tp->from, "Mail Robot <robot@example.test>");
    EXPECT_STREQ(tp->subject, "Your mail came back");
    // The file gives no Postmaster-Subject header, so the value of the built-in template stays in
    // force.
    EXPECT_STREQ(tp->postmaster_subject, "Postmaster Copy: Undelivered Mail");
    EXPECT_STREQ(tp->origin, "test_input");
    // The block never closed is kept, with a warning.
    EXPECT_EQ(logged_texts(MSG_WARN),
              std::vector<std::string>{"test_input, line 12: missing \"END\" end marker"});
    // A text without headers.
    EXPECT_EQ(expand(set.ts->delay), std::vector<std::string>{"Late by 0 hours"});
}

TEST_F(bounce_template_test, eight_bit_text_needs_a_charset) {
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: \x9fe would be read as one escape, too large for a char.
    const std::string text = "Subject: x\n\nGr\xc3\xbc\xc3\x9f"
                             "e\n";
    loaded_set with("failure_template = <<EOF\nCharset: utf-8\n" + text + "EOF\n");
    expand(with.ts->failure);
    EXPECT_STREQ(with.ts->failure->mime_encoding, "8bit");
    EXPECT_STREQ(with.ts->failure->mime_charset, "utf-8");
    // The log isn't cleared before the second set, so this check also makes sure that the warnings
    // compared at the end belong to that set alone.
    EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{});

    // The same text without a Charset header falls under the built-in us-ascii, which doesn't
    // allow 8-bit text. The whole template is then dropped, not just the charset: origin and
    // encoding go back to the built-in values.
    loaded_set without("failure_template = <<EOF\n" + text + "EOF\n");
    expand(without.ts->failure);
    EXPECT_STREQ(without.ts->failure->origin, "[built-in]");
    EXPECT_STREQ(without.ts->failure->mime_encoding, "7bit");
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{"test_input: 8-bit message text in failure template",
                                        "please specify a charset value other than us-ascii",
                                        "-- ignoring this template for now"}));
}

TEST_F(bounce_template_test, content_errors_fall_back_to_the_built_in_text) {
    // The first four files load without complaint and are turned down when the text is first used;
    // a text line holding a single space counts as missing text. The last file is turned down by
    // the reader itself, which is why its warning has a line number.
    struct {
        const char *file;
        const char *warning;
    } cases[] = {
        {"success_template = <<EOF\nPostmaster-Subject: x\n\ntext\nEOF\n",
         "test_input: inapplicable \"Postmaster-Subject\" header label in success template -- "
         "ignoring this template"},
        {"success_template = <<EOF\nReply-To: x\n\ntext\nEOF\n",
         "test_input: unknown \"Reply-To\" header label in success template -- ignoring this "
         "template"},
        {"success_template = <<EOF\nSubject:\n\ntext\nEOF\n",
         "test_input: empty \"Subject\" header value in success template -- ignoring this "
         "template"},
        {"success_template = <<EOF\nSubject: x\n\n \nEOF\n",
         "test_input: missing message text in success template -- ignoring this template"},
        {"bogus_template = text\n",
         "test_input, line 1: unknown template name: bogus_template -- ignoring this template"},
    };

    for (const auto &c : cases) {
        // Drops the warnings of the previous case, since the check below compares the whole list.
        log_capture_clear();
        loaded_set set(c.file);
        // Must run before the subject and the log are checked, because four of the five warnings
        // appear only when the text is parsed.
        std::vector<std::string> text = expand(set.ts->success);
        EXPECT_EQ(text.front(), "This is the mail system at host mail.example.test.") << c.file;
        EXPECT_STREQ(set.ts->success->subject, "Successful Mail Delivery Report") << c.file;
        // Comparing with a list of one also proves that each bad file causes a single warning.
        EXPECT_EQ(logged_texts(MSG_WARN), std::vector<std::string>{c.warning}) << c.file;
    }
}

TEST_F(bounce_template_test, time_macros) {
    loaded_set set("failure_template = <<EOF\n"
                   "$delay_warning_time_hours $maximal_queue_lifetime_days "
                   "$maximal_queue_lifetime_minutes\nEOF\n");
    // The warning time is 0, so 0 hours; the queue time is 432000 seconds, which is 432000 / 86400
    // = 5 days and 432000 / 60 = 7200 minutes.
    EXPECT_EQ(expand(set.ts->failure), std::vector<std::string>{"0 5 7200"});
    // Only the minutes value is reported as excessive, in three messages; the 5 days and the 0
    // hours pass without one.
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{
                  "test_input: excessive result \"7200\" in failure template conversion of "
                  "parameter \"maximal_queue_lifetime_minutes\"",
                  "please increase time unit \"minutes\" of \"maximal_queue_lifetime_minutes\" in "
                  "failure template",
                  "for instructions see the bounce(5) manual"}));

    log_capture_clear();
    // Half an hour comes out as 0 in whole hours. Unlike the setting of 0 above, this time isn't
    // zero, so the result hides a real delay and gets three warnings.
    var_delay_warn_time = 1800;
    loaded_set zero("failure_template = $delay_warning_time_hours\n");
    EXPECT_EQ(expand(zero.ts->failure), std::vector<std::string>{"0"});
    EXPECT_EQ(logged_texts(MSG_WARN).size(), 3u);
}

TEST_F(bounce_template_test, fatal_errors) {
    // The flag at_expansion tells which step has to fail: reading the file, or the later expansion
    // of $name in its text.
    struct {
        const char *file;
        const char *fatal;
        bool at_expansion;
    } cases[] = {
        {"failure_template\n",
         "test_input, line 1: missing '=' after attribute name: "
         "\"failure_template\"",
         false},
        {"\nfailure_template = <<\n", "test_input, line 2: missing end marker after <<", false},
        {"failure_template = << -x\n", "test_input, line 1: malformed end marker after <<", false},
        {"failure_template = $nosuchparameter\n",
         "test_input: undefined $name in failure template: $nosuchparameter", true},
        {"failure_template = ${myhostname\n",
         "test_input: bad $name syntax in failure template: ${myhostname", true},
        {"failure_template = $delay_warning_time_fortnights\n",
         "test_input: unrecognized suffix \"fortnights\" in parameter "
         "\"delay_warning_time_fortnights\"",
         true},
    };

    for (const auto &c : cases) {
        // A fatal error ends the process, so each case runs in a child, and the parent judges it
        // by its exit status and error output.
        child_result r = run_in_child([&] {
            // Messages captured in the child's memory are lost to the parent, so they are echoed
            // as well, for the parent to find in r.err.
            log_capture_start(log_echo::labelled, MSG_FATAL);
            loaded_set set(c.file);
            // The other cases must end the child in the constructor above; without expansion here,
            // a file wrongly accepted lets the child finish normally and fails the check on the
            // exit status.
            if (c.at_expansion)
                expand(set.ts->failure);
        });
        EXPECT_TRUE(r.exited_with(1)) << c.file << r.err;
        EXPECT_NE(r.err.find(std::string("fatal: ") + c.fatal), std::string::npos)
            << c.file << r.err;
    }
}
