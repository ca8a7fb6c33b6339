// Tests of the fast-flush log reader: valid ids once each, bad ones
// warned and skipped, every line counted.
#include "flush_log.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "scoped.h"
#include "vstream.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds text logs to flush_log_read through a memory stream and compares the line count with the
// ids handed on. Read holds both results, since repeats and bad ids make them differ.
struct Read {
    int lines;
    std::vector<std::string> ids;
};

// Copies each id into r.ids, because the reader's buffer is reused for the next line.
Read read_log(const std::string &text) {
    vstream_ptr in(stream_of(text));
    Read r;
    r.lines = flush_log_read(in.get(), "flush/site",
                             [&r](const char *queue_id) { r.ids.emplace_back(queue_id); });
    return r;
}

TEST(FlushLogRead, RepeatsAndBadIdsAreSkippedButCounted) {
    log_capture_start();
    // Six lines: A1234 three times, B5678 once, one malformed id and one empty line, so two ids
    // remain.
    Read r = read_log("A1234\nbad/queue/id\nB5678\nA1234\n\nA1234\n");
    EXPECT_EQ(r.lines, 6);
    EXPECT_EQ(r.ids, (std::vector<std::string>{"A1234", "B5678"}));
    EXPECT_EQ(logged_labelled(),
              (std::vector<std::string>{
                  "warning: bad queue id \"bad/queue/id...\" in fast flush logfile flush/site",
                  "warning: bad queue id \"...\" in fast flush logfile flush/site"}));
}

TEST(FlushLogRead, FullFilterHandsOnRepeats) {
    std::string text;
    for (int n = 0; n < FLUSH_DUP_FILTER_SIZE; n++)
        text += "Q" + std::to_string(n) + "\n";
    // Q0 to Q9999 have filled the filter, so both repeats come through and 10002 ids arrive.
    text += "Q0\nQ0\n";
    Read r = read_log(text);
    EXPECT_EQ(r.lines, FLUSH_DUP_FILTER_SIZE + 2);
    ASSERT_EQ(r.ids.size(), (size_t)FLUSH_DUP_FILTER_SIZE + 2);
    EXPECT_EQ(r.ids.back(), "Q0");
}

TEST(FlushLogRead, EmptyLogAndLastLineWithoutNewline) {
    EXPECT_EQ(read_log("").lines, 0);
    Read r = read_log("A1\nB2");
    EXPECT_EQ(r.ids, (std::vector<std::string>{"A1", "B2"}));
}

} // namespace
