/*
 * Runs readlline() over text written to a temporary file and compares three things: the logical
 * lines, the line counter after each of them, and the warnings logged on the way. One helper does
 * the reading and gathers all three in a result, so the tests only supply input and expected
 * values.
 */
#include "log_capture.h"
#include "msg.h"
#include "readlline.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct result {
    std::vector<std::string> lines;
    // One element longer than lines, as the count at end of input is added last.
    std::vector<int> line_numbers; // counter after each logical line
    std::vector<std::string> warnings;
};

result read_logical_lines(const std::string &content) {
    log_capture_start();

    temp_dir dir;
    std::string path = dir.file("main.cf");
    write_file(path, content);
    VSTREAM *fp = vstream_fopen(path.c_str(), O_RDONLY, 0);
    EXPECT_NE(fp, nullptr);

    result got;
    // Starting with a tiny buffer makes the reader grow it.
    VSTRING *buf = vstring_alloc(1);
    int lineno = 0;
    while (readlline(buf, fp, &lineno)) {
        got.lines.push_back(vstring_str(buf));
        got.line_numbers.push_back(lineno);
    }
    // This last count includes comments and blank lines that yielded no logical line: three
    // comment or blank lines and a leading blank one give {4} with no lines.
    got.line_numbers.push_back(lineno);
    // Also covers a null line counter.
    EXPECT_EQ(readlline(buf, fp, nullptr), nullptr); // stays at end
    vstring_free(buf);
    vstream_fclose(fp);
    got.warnings = logged_texts(MSG_WARN);
    for (auto &w : got.warnings) // make the message independent of the temp path
        if (w.rfind(path, 0) == 0)
            w.replace(0, path.size(), "PATH");
    return got;
}

using strings = std::vector<std::string>;
using ints = std::vector<int>;

} // namespace

// The counter stands after the last physical line that was consumed. In the first case "d" is only
// peeked at when "a = b  c" is returned, so the count is 2. A final line without a newline is not
// counted, hence 1 for "a\n b".
TEST(readlline, continuation_comments_and_line_counts) {
    struct {
        const char *input;
        strings lines;
        ints line_numbers; // after each line, then at the end
    } cases[] = {
        {"a = b\n  c\nd\n", {"a = b  c", "d"}, {2, 3, 3}},
        {"a = b\n\n# comment\n c\n", {"a = b c"}, {4, 4}},
        {"a\n# c\n b\n", {"a b"}, {3, 3}},
        {"a\n  # indented comment\nb\n", {"a", "b"}, {2, 3, 3}},
        {"x = y # z\n", {"x = y # z"}, {1, 1}},
        {"a\n b", {"a b"}, {1, 1}}, // last line without a newline
        {"\n\n# only comments\n  \n", {}, {4}},
        {"", {}, {0}},
        {"a\n\t\n", {"a"}, {2, 2}}, // a blank continuation adds nothing
    };

    for (const auto &c : cases) {
        result got = read_logical_lines(c.input);
        EXPECT_EQ(got.lines, c.lines) << c.input;
        EXPECT_EQ(got.line_numbers, c.line_numbers) << c.input;
        EXPECT_TRUE(got.warnings.empty()) << c.input;
    }
}

TEST(readlline, text_that_continues_nothing_is_dropped_with_a_warning) {
    // Both indented lines are joined before the check, so they give one warning, and reading goes
    // on with the next logical line.
    result got = read_logical_lines("  indented\n  more\nnext = 1\n");
    EXPECT_EQ(got.lines, strings{"next = 1"});
    EXPECT_EQ(got.warnings,
              strings{"PATH: logical line must not start with whitespace: \"  indented  more\""});

    // The text is a space and 40 digits; the warning shows its first 30 characters, the space and
    // 29 digits, then the dots.
    got = read_logical_lines(" 0123456789012345678901234567890123456789\n");
    EXPECT_TRUE(got.lines.empty());
    EXPECT_EQ(got.warnings, strings{"PATH: logical line must not start with whitespace: "
                                    "\" 01234567890123456789012345678...\""});
}
