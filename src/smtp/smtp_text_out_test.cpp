/*
 * Feeds lists of queue records to smtp_text_out and compares the exact bytes written with the
 * lines expected. For each case wire_of builds a fresh session and state on a captured stream,
 * writes the records, flushes, and hands back the text. The cases cover folding at the line limit,
 * records that continue a line, and dot stuffing.
 */
#include "mail_params.h"
#include "memory_stream.h"
#include "rec_type.h"
#include "smtp.h"
#include "smtp_stream.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using record = std::pair<int, std::string>;

// What the content writer puts on the wire for these records, with the
// default line limit.
std::string wire_of(const std::vector<record> &records) {
    var_smtp_line_limit = 998;
    return written_by([&](VSTREAM *stream) {
        smtp_stream_setup(stream, 10, 0);
        SMTP_SESSION *session =
            smtp_session_alloc(stream, "dest", "mx.test", "127.0.0.2", 25, 0, 0);
        auto *state = static_cast<SMTP_STATE *>(calloc(1, sizeof(SMTP_STATE)));
        state->session = session;
        // calloc leaves space_left at 0, which would look like a full line, so it starts at the
        // whole limit.
        state->space_left = var_smtp_line_limit;
        // Stream errors leave the writer by a jump, so the writes and the flush run under
        // vstream_setjmp; err stays 0 when none occurred.
        int err = vstream_setjmp(stream, [&] {
            for (const auto &[type, text] : records)
                smtp_text_out(state, type, text.data(), static_cast<ssize_t>(text.size()));
            smtp_flush(stream);
        });
        EXPECT_EQ(err, 0);
        // Detached first, so that freeing the session leaves the borrowed stream alone.
        session->stream = nullptr;
        smtp_session_free(session);
        free(state);
    });
}

std::string x(size_t n) {
    return std::string(n, 'x');
}

std::string lines(const std::vector<std::string> &each) {
    std::string out;
    for (const auto &line : each)
        out += line + "\r\n";
    return out;
}

} // namespace

TEST(SmtpTextOut, FoldsAtTheLineLimitWithoutAddingEmptyLines) {
    // The space that starts a folded line counts toward the 998, leaving 997 for text: 1996
    // becomes 998 + 997 + 1. A REC_TYPE_CONT record does not end its line, so 2048 + 452 folds
    // like a single 2500.
    const struct {
        const char *name;
        std::vector<record> in;
        std::string out;
    } cases[] = {
        {"997", {{REC_TYPE_NORM, x(997)}}, lines({x(997)})},
        {"998 exactly", {{REC_TYPE_NORM, x(998)}}, lines({x(998)})},
        {"999", {{REC_TYPE_NORM, x(999)}}, lines({x(998), " x"})},
        {"1995 fills the folded line", {{REC_TYPE_NORM, x(1995)}}, lines({x(998), " " + x(997)})},
        {"1996", {{REC_TYPE_NORM, x(1996)}}, lines({x(998), " " + x(997), " x"})},
        {"2500 from L+N",
         {{REC_TYPE_CONT, x(2048)}, {REC_TYPE_NORM, x(452)}},
         lines({x(998), " " + x(997), " " + x(505)})},
        {"L+N pair filling one line",
         {{REC_TYPE_CONT, x(500)}, {REC_TYPE_NORM, x(498)}},
         lines({x(998)})},
        {"998 then the next line",
         {{REC_TYPE_NORM, x(998)}, {REC_TYPE_NORM, "b"}},
         lines({x(998), "b"})},
        {"empty line kept", {{REC_TYPE_NORM, ""}}, lines({""})},
        {"dot stuffed", {{REC_TYPE_NORM, "."}, {REC_TYPE_NORM, ".x"}}, lines({"..", "..x"})},
        {"dot not first stays", {{REC_TYPE_CONT, "a"}, {REC_TYPE_NORM, ".b"}}, lines({"a.b"})},
        {"dot on a new line after 998 exactly",
         {{REC_TYPE_NORM, x(998)}, {REC_TYPE_NORM, "."}},
         lines({x(998), ".."})},
    };

    for (const auto &c : cases)
        EXPECT_EQ(wire_of(c.in), c.out) << c.name;
}
