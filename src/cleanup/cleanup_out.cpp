// cleanup_out.cpp - the one writer of queue-file records: splits long text
// lines, turns write failures into status bits, writes multi-line headers
// and placeholder pointers.
#include "cleanup.h"
#include "mail_params.h"
#include "msg.h"
#include "record.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// The data of a pointer record: 15 digits.
constexpr ssize_t POINTER_DATA_SIZE = 15;

// Only these two types may be cut into pieces; cleanup_out writes data of other types whole,
// whatever its length.
bool is_text(int type) {
    return type == REC_TYPE_NORM || type == REC_TYPE_CONT;
}

// The length to keep of an oversized header: a line that starts beyond
// 90% of the limit goes with the rest, else the line that crosses the
// limit is cut there.
ssize_t header_cut(const char *text, ssize_t total, ssize_t limit) {
    // With a limit of 100, a crossing line that starts at 93 gives 92, which also drops the
    // newline before it, while one that starts at 51 gives 100.
    for (ssize_t line_start = 0; line_start < total;) {
        const char *nl =
            static_cast<const char *>(memchr(text + line_start, '\n', total - line_start));
        ssize_t line_end = nl ? nl - text : total;
        if (line_end >= limit)
            return line_start > limit * 9 / 10 ? line_start - 1 : limit;
        line_start = line_end + 1;
    }
    return total;
}

} // namespace

// Call this right after the failed write, since errno picks the status bit and fills in %m. Bits
// add up in errs, where CLEANUP_OUT_OK finds them and later output is skipped.
void cleanup_write_error(CLEANUP_STATE *state) {
    if (errno == EFBIG) {
        msg_warn("%s: queue file size limit exceeded", state->queue_id);
        state->errs |= CLEANUP_STAT_SIZE;
    } else {
        msg_warn("%s: write queue file: %m", state->queue_id);
        state->errs |= CLEANUP_STAT_WRITE;
    }
}

// Text above var_line_limit goes out as REC_TYPE_CONT pieces of exactly that size, and the rest
// keeps the caller's type. With a limit of 2048, 5000 bytes become 2048, 2048 and 904. Once the
// status is bad the call does nothing, so callers need not check after each record.
void cleanup_out(CLEANUP_STATE *state, int type, const char *data, ssize_t len) {
    if (!CLEANUP_OUT_OK(state))
        return;
    // A limit of zero would keep the loop below from ever shortening len.
    if (var_line_limit <= 0)
        msg_panic("cleanup_out: bad line length limit: %d", var_line_limit);
    if (is_text(type)) {
        // A line of exactly the limit stays one record, so the last piece is never empty.
        while (len > var_line_limit) {
            if (rec_put(state->dst, REC_TYPE_CONT, data, var_line_limit) < 0) {
                cleanup_write_error(state);
                return;
            }
            data += var_line_limit;
            len -= var_line_limit;
        }
    }
    if (rec_put(state->dst, type, data, len) < 0)
        cleanup_write_error(state);
}

void cleanup_out_string(CLEANUP_STATE *state, int type, const char *text) {
    cleanup_out(state, type, text, (ssize_t)strlen(text));
}

// The text is built in one static buffer that the next call overwrites.
void cleanup_out_format(CLEANUP_STATE *state, int type, const char *format, ...) {
    static VSTRING *buf;
    va_list ap;

    if (buf == nullptr)
        buf = vstring_alloc(100);
    va_start(ap, format);
    vstring_vsprintf(buf, format, ap);
    va_end(ap);
    cleanup_out(state, type, vstring_str(buf), (ssize_t)VSTRING_LEN(buf));
}

off_t cleanup_ftell(CLEANUP_STATE *state) {
    off_t offset = vstream_ftell(state->dst);

    if (offset < 0)
        msg_fatal("%s: vstream_ftell %s: %m:", state->queue_id, cleanup_path);
    return offset;
}

// Sets offset to where the record starts and target to the position just after it, 17 bytes on
// when the write succeeds: two bytes of type and length, then 15 of data. Both stay untouched if
// output has already failed.
void cleanup_out_pointer(CLEANUP_STATE *state, off_t *offset, off_t *target) {
    if (!CLEANUP_OUT_OK(state))
        return;
    *offset = cleanup_ftell(state);
    cleanup_out_format(state, REC_TYPE_PTR, "%15ld", 0L);
    *target = cleanup_ftell(state);
}

// The size counts the record's two leading bytes, so 14 gives 12 data bytes: 11 blanks and a zero.
// The smallest record takes 3 bytes, even for a size of 1 or 2. Overwrites temp2.
void cleanup_out_padding(CLEANUP_STATE *state, int type, ssize_t size) {
    ssize_t data_len = size > 3 ? size - 2 : 1;

    vstring_sprintf(state->temp2, "%*s", (int)data_len, "0");
    cleanup_out(state, type, vstring_str(state->temp2), data_len);
}

void cleanup_out_header(CLEANUP_STATE *state, VSTRING *header) {
    char *start = vstring_str(header);
    ssize_t total = (ssize_t)VSTRING_LEN(header);

    if (total > var_header_limit)
        total = header_cut(start, total, var_header_limit);

    bool first = true;
    // Testing first lets an empty header still produce one empty record.
    for (ssize_t pos = 0; pos < total || first;) {
        const char *line = start + pos;
        const char *nl = static_cast<const char *>(memchr(line, '\n', total - pos));
        ssize_t len = nl ? nl - line : total - pos;

        if (first) {
            cleanup_out(state, REC_TYPE_NORM, line, len);
            // A first line of 10 bytes takes 12 in the file, and padding of size 5 brings that to
            // the 17 of a pointer record.
            if (cleanup_milters_active(state) && len < POINTER_DATA_SIZE)
                cleanup_out_padding(state, REC_TYPE_DTXT, POINTER_DATA_SIZE - len);
            first = false;
        } else if (*line == ' ' || *line == '\t') {
            cleanup_out(state, REC_TYPE_NORM, line, len);
        } else {
            // Without the tab this line would read as a new header; an empty line inside the
            // header becomes a lone tab.
            vstring_strcpy(state->temp2, "\t");
            vstring_strncat(state->temp2, line, len);
            cleanup_out(state, REC_TYPE_NORM, vstring_str(state->temp2),
                        (ssize_t)VSTRING_LEN(state->temp2));
        }
        // After a final newline pos equals total, so no extra empty record follows.
        pos += len + (nl ? 1 : 0);
        if (!nl)
            break;
    }
}
