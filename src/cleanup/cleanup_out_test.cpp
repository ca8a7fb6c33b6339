// The record writer: long text lines, multi-line headers and their cut,
// padding after short lines while filters take part, write failures.
#include "cleanup.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "record.h"
#include "test_support.h"
#include "vstream.h"
#include "vstring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Records = std::vector<std::pair<char, std::string>>;

// Stands for a configured filter list: only its presence matters here.
MILTERS *configured_milters() {
    static char storage;
    return reinterpret_cast<MILTERS *>(&storage);
}

// Gives each test a fresh state that writes to a real file, which records() reads back for
// comparison. Some tests call TearDown and SetUp themselves to start over within one test, so the
// two have to stay repeatable.
class CleanupOutTest : public ::testing::Test {
protected:
    // The limits are globals and are set before cleanup_state_alloc, which reads
    // var_dup_filter_limit and var_strip_chars. O_TRUNC empties the file when a test runs this
    // again on the same path.
    void SetUp() override {
        var_line_limit = 2048;
        var_header_limit = 102400;
        var_dup_filter_limit = 1000;
        var_strip_chars = const_cast<char *>("");
        cleanup_milters = nullptr;
        state = cleanup_state_alloc(nullptr);
        // Has to be an allocated copy, because cleanup_state_free passes it to myfree.
        state->queue_id = mystrdup("TESTID");
        path = dir.file("queue_file");
        state->dst = vstream_fopen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(state->dst, nullptr);
    }

    // The stream is closed here because cleanup_state_free does not close it, and it must happen
    // while state still exists.
    void TearDown() override {
        vstream_fclose(state->dst);
        cleanup_state_free(state);
        cleanup_milters = nullptr;
    }

    // Flushes first, since a second stream on the same path sees only what has reached the file.
    // Reading stops at the first result that is not positive, so the end of the file and a read
    // error look alike. The writing stream stays open and can be used afterwards.
    Records records() {
        Records out;
        VSTRING *buf = vstring_alloc(100);
        vstream_fflush(state->dst);
        VSTREAM *fp = vstream_fopen(path.c_str(), O_RDONLY, 0);
        for (int type; (type = rec_get_raw(fp, buf, 0, REC_FLAG_NONE)) > 0;)
            out.emplace_back((char)type, std::string(vstring_str(buf), VSTRING_LEN(buf)));
        vstream_fclose(fp);
        vstring_free(buf);
        return out;
    }

    void header(const std::string &text) {
        VSTRING *buf = vstring_alloc(100);
        vstring_strcpy(buf, text.c_str());
        cleanup_out_header(state, buf);
        vstring_free(buf);
    }

    temp_dir dir;
    std::string path;
    CLEANUP_STATE *state = nullptr;
};

// Two full pieces take 4096 of the 5000 bytes, which leaves 904 for the record that ends the line.
TEST_F(CleanupOutTest, LongTextLinesBecomeUnterminatedPieces) {
    std::string line(5000, 'x');
    cleanup_out(state, REC_TYPE_NORM, line.data(), (ssize_t)line.size());
    cleanup_out(state, REC_TYPE_FROM, line.data(), (ssize_t)line.size());
    Records got = records();
    ASSERT_EQ(got.size(), 4U);
    EXPECT_EQ(got[0].first, 'L');
    EXPECT_EQ(got[0].second.size(), 2048U);
    EXPECT_EQ(got[1].first, 'L');
    EXPECT_EQ(got[2].first, 'N');
    EXPECT_EQ(got[2].second.size(), 904U);
    // Records other than text are never split.
    EXPECT_EQ(got[3].first, 'S');
    EXPECT_EQ(got[3].second.size(), 5000U);
}

// The second line already starts with a blank and is kept as it is; the third has none and gets a
// tab.
TEST_F(CleanupOutTest, HeaderContinuationLinesStartWithBlankOrTab) {
    header("To: a,\n b,\nc");
    Records want = {{'N', "To: a,"}, {'N', " b,"}, {'N', "\tc"}};
    EXPECT_EQ(records(), want);
}

TEST_F(CleanupOutTest, OversizedHeadersAreCut) {
    var_header_limit = 100;

    struct Case {
        std::string text;
        Records want;
    };

    // In the first case the second line starts at 51 and 49 of its bytes fit below 100. In the
    // second case the lines of 50 and 41 bytes with their newlines put the third at 93, so 92
    // bytes are kept.
    std::string a(50, 'a');
    std::string b(60, 'b');
    std::string c(41, 'c');
    const Case cases[] = {
        // The second line crosses the limit, starting at 51: cut at 100.
        {a + "\n" + b, {{'N', a}, {'N', "\t" + std::string(49, 'b')}}},
        // The third line starts at 93, beyond 90: dropped with the rest.
        {a + "\n" + c + "\n" + b, {{'N', a}, {'N', "\t" + c}}},
    };
    for (const Case &test : cases) {
        // Each case needs an empty file, or its records would follow those of the case before.
        TearDown();
        SetUp();
        // SetUp has just put the limit back to 102400.
        var_header_limit = 100;
        header(test.text);
        EXPECT_EQ(records(), test.want) << test.text;
    }
}

// The first header's 10 characters need padding, which comes before the continuation line. The
// second header has 21, more than the 15 of pointer data, and gets none.
TEST_F(CleanupOutTest, ShortFirstHeaderLinesArePaddedWhileFiltersTakePart) {
    cleanup_milters = configured_milters();
    header("Subject: x\n continued");
    header("X-Header-Of-Length-20");
    Records want = {
        {'N', "Subject: x"}, {'w', "  0"}, {'N', " continued"}, {'N', "X-Header-Of-Length-20"}};
    Records got = records();
    EXPECT_EQ(got, want);
    // The line and its padding hold a pointer record: 12 + 5 bytes.
    EXPECT_EQ((got[0].second.size() + 2) + (got[1].second.size() + 2), 17U);
}

TEST_F(CleanupOutTest, PlaceholdersAndTheirOffsets) {
    cleanup_out_string(state, REC_TYPE_FROM, "a");
    off_t offset = -1, target = -1;
    cleanup_out_pointer(state, &offset, &target);
    // The first record takes 3 bytes, one of them data, and the pointer record 17 more, hence 3
    // and 20.
    EXPECT_EQ(offset, 3);
    EXPECT_EQ(target, 20);
    cleanup_out_padding(state, REC_TYPE_PTR, 14);
    Records got = records();
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[1].second, std::string(14, ' ') + "0");
    EXPECT_EQ(got[2].second, std::string(11, ' ') + "0");
}

TEST_F(CleanupOutTest, WriteFailuresSetTheStatusAndStopOutput) {
    vstream_fclose(state->dst);
    // The read-only stream makes writes fail while the state itself is still good. TearDown closes
    // this stream in place of the one from SetUp.
    state->dst = vstream_fopen(path.c_str(), O_RDONLY, 0);
    std::string line(5000, 'y');
    cleanup_out(state, REC_TYPE_NORM, line.data(), (ssize_t)line.size());
    vstream_fflush(state->dst);
    cleanup_out_string(state, REC_TYPE_NORM, "more");
    vstream_fflush(state->dst);
    // The exact match also shows that the second text added no other status bit.
    EXPECT_EQ(state->errs, CLEANUP_STAT_WRITE);
    EXPECT_FALSE(CLEANUP_OUT_OK(state));
}

// Regression: with filters taking part the header limit was lowered for
// good, so that a process's later messages got the lower limit too.
TEST_F(CleanupOutTest, LoweredHeaderLimitHoldsForOneMessage) {
    const std::string big = "X-Big: " + std::string(70000, 'x');
    // Adds up header data from the 'M' record to the first empty 'N' record, which ends the
    // headers. 'L' pieces count too, because a header of 60000 bytes is split at 2048.
    auto header_bytes = [this]() {
        size_t total = 0;
        bool in_content = false;
        for (const auto &[type, data] : records()) {
            if (type == 'M')
                in_content = true;
            else if (in_content && type == 'N' && data.empty())
                break;
            else if (in_content && (type == 'N' || type == 'L'))
                total += data.size();
        }
        return total;
    };

    // The first round takes the message to its end and expects the limit back while the state
    // still exists; the second stops after the headers and leaves that to cleanup_state_free.
    for (bool complete : {true, false}) {
        TearDown();
        SetUp();
        cleanup_milters = configured_milters();
        state->hdr_rewrite_context = nullptr;
        // The message handler is called directly, as a new state's action is still
        // cleanup_envelope; later records go through state->action.
        cleanup_message(state, REC_TYPE_NORM, big.data(), (ssize_t)big.size());
        state->action(state, REC_TYPE_NORM, "", 0);
        if (complete) {
            state->action(state, REC_TYPE_NORM, "body", 4);
            state->action(state, REC_TYPE_XTRA, "", 0);
            EXPECT_EQ(header_bytes(), 60000U);
            EXPECT_EQ(var_header_limit, 102400);
        }
        // A message cut short gives the limit back when its state goes.
        TearDown();
        EXPECT_EQ(var_header_limit, 102400) << complete;
        // The fixture's own TearDown runs after the test and needs a live state to free.
        SetUp();
    }
}

} // namespace
