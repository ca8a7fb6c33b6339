/*
 * Runs header and body checks against small texthash tables and compares what comes back, what the
 * callbacks saw and which warnings were logged. The fixture writes the tables before a test
 * starts; the tests build checkers, mostly from those tables, feed them lines and free them. A
 * calls object travels as the context argument of a check, and the callbacks append to it, so the
 * side effects can be read there afterwards. outcome() turns the returned pointer into a word and
 * also takes care of freeing replacement text.
 */
#include "header_body_checks.h"
#include "log_capture.h"
#include "mime_state.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <utime.h>
#include <vector>

namespace {

// outcome() recognizes this by address, not by content, so it has to be one static object and must
// not reach myfree().
char stamp_result[] = "stamped";

// Nothing clears the vectors, so a test that makes several checks with one object sees the entries
// add up in call order.
struct calls {
    std::vector<std::string> logged;   // action|where|text|arg
    std::vector<std::string> prepends; // type|text|offset
    std::vector<std::string> extends;  // command words asked about
};

// A match on the WARN row arrives here as action "warning", where "header", and gives
// "warning|header|Subject:warn|suspicious subject".
void logger(void *context, const char *action, const char *where, const char *text,
            const char *arg) {
    static_cast<calls *>(context)->logged.push_back(std::string(action) + "|" + where + "|" + text +
                                                    "|" + arg);
}

void prepend(void *context, int rec_type, const char *text, ssize_t len, off_t offset) {
    // The record type is shown as a character and the text is copied by its length, so text
    // prepended to a header at offset 42 reads "N|X-Added: 1|42".
    static_cast<calls *>(context)->prepends.push_back(std::string(1, static_cast<char>(rec_type)) +
                                                      "|" + std::string(text, len) + "|" +
                                                      std::to_string(offset));
}

char *extend(void *context, const char *cmd, ssize_t cmd_len, const char *arg, const char *,
             const char *, ssize_t, off_t) {
    // Built from cmd_len, so this does not rely on a NUL right after the command word.
    std::string word(cmd, cmd_len);
    static_cast<calls *>(context)->extends.push_back(word);
    // The word is recorded before this test, so extends also lists the commands that are declined
    // here. STAMP with an argument other than "now" is declined too.
    if (word == "STAMP" && strcmp(arg, "now") == 0)
        return stamp_result;
    return HBC_CHECKS_STAT_UNKNOWN;
}

// The sets differ only in which optional callbacks are null. Without prepend, PREPEND counts as an
// unsupported command; without extend, STAMP does.
const HBC_CALL_BACKS with_prepend = {.logger = logger, .prepend = prepend, .extend = nullptr};
const HBC_CALL_BACKS without_prepend = {.logger = logger, .prepend = nullptr, .extend = nullptr};
const HBC_CALL_BACKS with_extend = {.logger = logger, .prepend = prepend, .extend = extend};

// What a check returned, in words.
std::string outcome(char *result, const char *text) {
    // The special results are marker pointers, so they are compared by address before anything is
    // read through result.
    if (result == HBC_CHECKS_STAT_IGNORE)
        return "ignore";
    if (result == HBC_CHECKS_STAT_ERROR)
        return "error";
    // An unchanged line comes back as the same pointer. The caller must therefore pass the very
    // buffer that was checked; an equal copy would end up in the replace branch below.
    if (result == text)
        return "keep";
    if (result == stamp_result)
        return "stamped";
    // What remains is newly allocated replacement text that belongs to the caller. It is copied
    // first because myfree() ends its life.
    std::string replaced = std::string("replace:") + result;
    myfree(result);
    return replaced;
}

// GoogleTest makes a new fixture object for each test, so the tables are written afresh and no
// test depends on another one's files.
class hbc_test : public ::testing::Test {
protected:
    temp_dir dir;
    std::string header_table, mime_table, body_table;

    // Returns the type:path form that the create functions take as a table name.
    std::string table(const char *name, const std::string &content) {
        std::string path = dir.file(name);
        write_file(path, content);
        // Both time stamps go back 60 seconds, so the file does not look as if it had just been
        // written.
        struct utimbuf ut = {.actime = time(nullptr) - 60, .modtime = time(nullptr) - 60};
        if (utime(path.c_str(), &ut) != 0)
            abort();
        return "texthash:" + path;
    }

    void SetUp() override {
        log_capture_start();
        // The first blank ends the key, which is why the headers in these tests have no blank
        // after the colon; the rest is the action word and its argument. The Content-Type row
        // would answer "ignore" if MIME headers were looked up here, so a "keep" in
        // classes_and_mime_headers shows that another table was used.
        header_table = table("header_checks", "Subject:warn WARN suspicious subject\n"
                                              "Subject:info INFO noted\n"
                                              "Subject:replace REPLACE X-Test: yes\n"
                                              "Subject:replace-bad REPLACE not a header\n"
                                              "Subject:replace-empty REPLACE\n"
                                              "Subject:prepend PREPEND X-Added: 1\n"
                                              "Subject:prepend-lower prepend X-Added: 2\n"
                                              "Subject:prepend-bad PREPEND not a header\n"
                                              "Subject:prepend-empty PREPEND\n"
                                              "Subject:prependx PREPENDX X-Added: 3\n"
                                              "Subject:ignore IGNORE\n"
                                              "Subject:dunno DUNNO\n"
                                              "Subject:ok ok\n"
                                              "Subject:stamp STAMP now\n"
                                              "Subject:bogus BOGUS x\n"
                                              "Content-Type:text/html IGNORE\n");
        mime_table = table("mime_header_checks", "Content-Type:text/html WARN mime header\n");
        // Neither argument has the form "name: value". Header checks refuse such text, body checks
        // must accept it.
        body_table = table("body_checks", "bodyline REPLACE any text at all\n"
                                          "prependline PREPEND not a header either\n");
    }

    // The nested table name is empty, so that class has no table of its own. The callbacks are
    // fixed at creation, hence a new checker for each callback set.
    HBC_CHECKS *header_checks(const HBC_CALL_BACKS *cb) {
        return hbc_header_checks_create("header_checks", header_table.c_str(), "mime_header_checks",
                                        mime_table.c_str(), "nested_header_checks", "", cb);
    }
};

std::string check_header(HBC_CHECKS *hbc, calls *context, int header_class, const char *text) {
    // Smaller than most of the headers, so the copy can make the buffer grow and move. Its address
    // is taken only after that.
    VSTRING *header = vstring_alloc(10);
    vstring_strcpy(header, text);
    // The buffer has to stay alive until outcome() is done, since "keep" is decided by its
    // address. The 42 is the offset that returns as the last field in prepends. header_opts_find()
    // panics on text without a colon, so each header passed in needs one.
    std::string result =
        outcome(hbc_header_checks(context, hbc, header_class, header_opts_find(text), header, 42),
                vstring_str(header));
    vstring_free(header);
    return result;
}

} // namespace

// Subject:none has no row and shows the plain miss. Where an action is refused, for a bad or
// missing argument or an unsupported word, the header is kept, no callback is called and exactly
// one warning appears. The PREPENDX row shows that a command word has to match in full, not just
// by its beginning.
TEST_F(hbc_test, header_actions) {
    struct {
        const char *header;
        const HBC_CALL_BACKS *cb;
        std::string result;
        std::vector<std::string> logged;
        std::vector<std::string> prepends;
        std::vector<std::string> warnings;
    } cases[] = {
        {"Subject:none", &with_prepend, "keep", {}, {}, {}},
        {"Subject:warn",
         &with_prepend,
         "keep",
         {"warning|header|Subject:warn|suspicious subject"},
         {},
         {}},
        {"Subject:info", &with_prepend, "keep", {"info|header|Subject:info|noted"}, {}, {}},
        {"Subject:replace",
         &with_prepend,
         "replace:X-Test: yes",
         {"replace|header|Subject:replace|X-Test: yes"},
         {},
         {}},
        {"Subject:replace-bad",
         &with_prepend,
         "keep",
         {},
         {},
         {"bad REPLACE header text \"not a header\" in header_checks map -- need "
          "\"headername: headervalue\""}},
        {"Subject:replace-empty",
         &with_prepend,
         "keep",
         {},
         {},
         {"REPLACE action without text in header_checks map"}},
        {"Subject:prepend",
         &with_prepend,
         "keep",
         {"prepend|header|Subject:prepend|X-Added: 1"},
         {"N|X-Added: 1|42"},
         {}},
        {"Subject:prepend",
         &without_prepend,
         "keep",
         {},
         {},
         {"unsupported command in header_checks map: PREPEND X-Added: 1"}},
        {"Subject:prepend-lower",
         &with_prepend,
         "keep",
         {"prepend|header|Subject:prepend-lower|X-Added: 2"},
         {"N|X-Added: 2|42"},
         {}},
        {"Subject:prepend-bad",
         &with_prepend,
         "keep",
         {},
         {},
         {"bad PREPEND header text \"not a header\" in header_checks map -- need "
          "\"headername: headervalue\""}},
        {"Subject:prepend-empty",
         &with_prepend,
         "keep",
         {},
         {},
         {"PREPEND action without text in header_checks map"}},
        {"Subject:prependx",
         &with_prepend,
         "keep",
         {},
         {},
         {"unsupported command in header_checks map: PREPENDX X-Added: 3"}},
        {"Subject:ignore", &with_prepend, "ignore", {}, {}, {}},
        {"Subject:dunno", &with_prepend, "keep", {}, {}, {}},
        {"Subject:ok", &with_prepend, "keep", {}, {}, {}},
        {"Subject:stamp",
         &with_prepend,
         "keep",
         {},
         {},
         {"unsupported command in header_checks map: STAMP now"}},
        {"Subject:bogus",
         &with_prepend,
         "keep",
         {},
         {},
         {"unsupported command in header_checks map: BOGUS x"}},
    };

    for (const auto &c : cases) {
        HBC_CHECKS *hbc = header_checks(c.cb);
        calls got;
        // Clears after the checker is made, so the comparison below covers the warnings of this
        // one check alone.
        log_capture_clear();
        EXPECT_EQ(check_header(hbc, &got, MIME_HDR_PRIMARY, c.header), c.result) << c.header;
        EXPECT_EQ(got.logged, c.logged) << c.header;
        EXPECT_EQ(got.prepends, c.prepends) << c.header;
        EXPECT_EQ(logged_texts(MSG_WARN), c.warnings) << c.header;
        hbc_header_checks_free(hbc);
    }
}

TEST_F(hbc_test, extend_is_asked_first) {
    HBC_CHECKS *hbc = header_checks(&with_extend);
    calls got;
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_PRIMARY, "Subject:stamp"), "stamped");
    // The extension's result ends the check: no built-in action runs and nothing is logged.
    EXPECT_TRUE(got.logged.empty());
    // A command it does not know goes on to the built-in actions.
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_PRIMARY, "Subject:warn"), "keep");
    // WARN is in the list as well, so even built-in words are offered to extend() before they are
    // handled.
    EXPECT_EQ(got.extends, (std::vector<std::string>{"STAMP", "WARN"}));
    EXPECT_EQ(got.logged,
              (std::vector<std::string>{"warning|header|Subject:warn|suspicious subject"}));
    hbc_header_checks_free(hbc);
}

TEST_F(hbc_test, classes_and_mime_headers) {
    HBC_CHECKS *hbc = header_checks(&with_prepend);
    calls got;
    // A MIME header of the primary header is checked against the MIME table.
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_PRIMARY, "Content-Type:text/html"), "keep");
    // The nested class has no table, yet the MIME header still finds its row in the MIME table,
    // which makes two equal log entries.
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_NESTED, "Content-Type:text/html"), "keep");
    EXPECT_EQ(got.logged,
              (std::vector<std::string>(2, "warning|header|Content-Type:text/html|mime header")));
    // The body-part class has the MIME table; the nested class no table.
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_MULTIPART, "Subject:ignore"), "keep");
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_NESTED, "Subject:ignore"), "keep");
    // The same text is ignored as a primary header, so the two "keep" results above come from the
    // class and not from a missing row.
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_PRIMARY, "Subject:ignore"), "ignore");
    hbc_header_checks_free(hbc);

    // With no table named there is nothing to check, and the create functions return null rather
    // than an empty checker.
    EXPECT_EQ(hbc_header_checks_create("a", "", "b", "", "c", "", &with_prepend), nullptr);
    EXPECT_EQ(hbc_body_checks_create("body_checks", "", &with_prepend), nullptr);
}

// The failing table stands first in the list, so the lookup ends in an error before the WARN row
// in the table behind it can match. That is why the log stays empty.
TEST_F(hbc_test, table_error_is_returned) {
    HBC_CHECKS *hbc = hbc_header_checks_create(
        "header_checks", ("fail:down " + header_table).c_str(), "mime_header_checks", "",
        "nested_header_checks", "", &with_prepend);
    calls got;
    EXPECT_EQ(check_header(hbc, &got, MIME_HDR_PRIMARY, "Subject:warn"), "error");
    EXPECT_TRUE(got.logged.empty());
    hbc_header_checks_free(hbc);

    HBC_CHECKS *body = hbc_body_checks_create("body_checks", "fail:down", &with_prepend);
    char line[] = "bodyline";
    EXPECT_EQ(outcome(hbc_body_checks(&got, body, line, 8, 0), line), "error");
    hbc_body_checks_free(body);
}

TEST_F(hbc_test, body_actions) {
    HBC_CHECKS *hbc = hbc_body_checks_create("body_checks", body_table.c_str(), &with_prepend);
    calls got;
    // The arrays are named variables because outcome() needs the same address that the check
    // received. The calls below pass the text length without the NUL: 8, 11 and 5.
    char replaced[] = "bodyline";
    char prepended[] = "prependline";
    char other[] = "other";
    // Body text need not look like a header.
    EXPECT_EQ(outcome(hbc_body_checks(&got, hbc, replaced, 8, 7), replaced),
              "replace:any text at all");
    // PREPEND leaves the line itself alone; the new text goes to the callback with the line's
    // offset, here 9.
    EXPECT_EQ(outcome(hbc_body_checks(&got, hbc, prepended, 11, 9), prepended), "keep");
    EXPECT_EQ(outcome(hbc_body_checks(&got, hbc, other, 5, 0), other), "keep");
    EXPECT_EQ(got.logged,
              (std::vector<std::string>{"replace|body|bodyline|any text at all",
                                        "prepend|body|prependline|not a header either"}));
    EXPECT_EQ(got.prepends, (std::vector<std::string>{"N|not a header either|9"}));
    hbc_body_checks_free(hbc);
}
