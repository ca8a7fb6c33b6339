// Unit tests of the DATA text copy: where the text ends, what becomes of
// its lines, and what the size limit counts.
#include "ingressd_text.h"

#include "cleanup_user.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "record.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct copy_result {
    std::vector<std::string> records; // "type:data"
    std::string rest;                 // input left unread after the end
    off_t act_size = 0;
    int err = 0;
    bool ended = false;
};

copy_result copy(const std::string &input, off_t size_limit = 0) {
    copy_result r;
    VSTREAM *client = stream_of(input);
    VSTRING *buf = vstring_alloc(10);
    vstream_control(client, CA_VSTREAM_CTL_EXCEPT, CA_VSTREAM_CTL_END);
    INGRESSD_TEXT text = {.line_limit = 2048,
                          .size_limit = size_limit,
                          .queue_id = "QID1",
                          .act_size = &r.act_size,
                          .err = &r.err};
    std::string out = written_by([&](VSTREAM *fp) {
        r.ended = vstream_setjmp(client, [&] { ingressd_text_copy(&text, client, buf, fp); }) == 0;
    });
    for (int ch; r.ended && (ch = VSTREAM_GETC(client)) != VSTREAM_EOF;)
        r.rest += static_cast<char>(ch);
    vstream_fclose(client);
    VSTREAM *records = stream_of(out);
    for (int type; (type = rec_get(records, buf, 0)) > 0;)
        r.records.push_back(std::string(1, static_cast<char>(type)) + ":" +
                            std::string(vstring_str(buf), VSTRING_LEN(buf)));
    vstream_fclose(records);
    vstring_free(buf);
    return r;
}

using lines = std::vector<std::string>;

} // namespace

// Only "." CR LF after a CR LF ends the text; a "." line with any other
// ending is text, and so is what follows it.
TEST(ingressd_text, only_dot_crlf_after_crlf_ends_the_text) {
    using namespace std::string_literals;
    const struct {
        std::string input;
        lines records;
    } cases[] = {
        {".\r\nQUIT\r\n", {}},
        {"a\r\n.\r\r\nMAIL\r\n.\r\nQUIT\r\n", {"N:a", "N:.", "N:MAIL"}},
        {"a\r\n.\nMAIL\r\n.\r\nQUIT\r\n", {"N:a", "N:.", "N:MAIL"}},
        {"a\r\n\r.\rMAIL\r\n.\r\nQUIT\r\n", {"N:a", "N:\r.\rMAIL"}},
        {"a\r\n.\r\0\r\nMAIL\r\n.\r\nQUIT\r\n"s, {"N:a", "N:\r\0"s, "N:MAIL"}},
        {"a\n.\r\nb\r\n.\r\nQUIT\r\n", {"N:a", "N:.", "N:b"}},
        {"..\r\n.x\r\n.\r\nQUIT\r\n", {"N:.", "N:x"}},
    };
    for (const auto &c : cases) {
        copy_result r = copy(c.input);
        EXPECT_TRUE(r.ended) << c.input;
        EXPECT_EQ(r.records, c.records) << c.input;
        EXPECT_EQ(r.rest, "QUIT\r\n") << c.input;
    }
}

// "From " lines at the top become X-Mailbox-Line headers and count toward
// the size limit as the lines they were, two bytes for each line end.
TEST(ingressd_text, mailbox_lines_count_toward_the_size_limit) {
    log_capture_start();
    const std::string input = "From a@b x\r\n>From c\r\nbody\r\n.\r\n";
    const off_t size = (10 + 2) + (7 + 2) + (4 + 2);

    copy_result fits = copy(input, size);
    EXPECT_EQ(fits.err, 0);
    EXPECT_EQ(fits.act_size, size);
    EXPECT_EQ(fits.records,
              (lines{"N:X-Mailbox-Line: From a@b x", "N:X-Mailbox-Line: >From c", "N:body"}));

    copy_result over = copy(input, size - 1);
    EXPECT_EQ(over.err, CLEANUP_STAT_SIZE);
    EXPECT_TRUE(over.ended);
    EXPECT_EQ(logged_texts(MSG_WARN), lines{"QID1: queue file size limit exceeded"});

    copy_result headers_alone = copy(input, 12);
    EXPECT_EQ(headers_alone.err, CLEANUP_STAT_SIZE);
    EXPECT_EQ(headers_alone.records, lines{"N:X-Mailbox-Line: From a@b x"});
}
