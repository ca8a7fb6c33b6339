// memcache_proto.cpp - memcache request and reply lines.
#include "memcache_proto.h"

#include "msg.h"
#include "vstring_get.h"

#include <cstdarg>

namespace {

// The individual write results are ignored because the stream's error flag is tested once here,
// after the line ending. There is no flush, so 0 means no error has shown up so far.
int finish_write(VSTREAM *stream) {
    (void)vstream_fputs("\r\n", stream);
    return vstream_ferror(stream) ? -1 : 0;
}

// Strips a carriage return that ended the text.
void strip_cr(VSTRING *buf) {
    ssize_t len = VSTRING_LEN(buf);

    if (len > 0 && vstring_str(buf)[len - 1] == '\r')
        vstring_truncate(buf, len - 1);
}

} // namespace

int memcache_printf(VSTREAM *stream, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    if (msg_verbose) {
        VSTRING *line = vstring_alloc(100);
        va_list copy;
        // Formatting consumes an argument list, so the log line uses a copy and leaves ap fresh
        // for the real write.
        va_copy(copy, ap);
        vstring_vsprintf(line, fmt, copy);
        va_end(copy);
        msg_info("%s write: %s", VSTREAM_PATH(stream), vstring_str(line));
        vstring_free(line);
    }
    vstream_vfprintf(stream, fmt, ap);
    va_end(ap);
    return finish_write(stream);
}

int memcache_fwrite(VSTREAM *stream, const char *data, ssize_t len, bool secret) {
    if (len < 0)
        msg_panic("memcache_fwrite: negative todo %ld", static_cast<long>(len));
    if (msg_verbose) {
        // The secret flag affects the log only; the same bytes go to the stream. The data may lack
        // a terminator, hence the explicit precision.
        if (secret)
            msg_info("%s write: %s", VSTREAM_PATH(stream), "(secret)");
        else
            msg_info("%s write: %.*s", VSTREAM_PATH(stream), static_cast<int>(len), data);
    }
    (void)vstream_fwrite(stream, data, len);
    return finish_write(stream);
}

// Reads one line ended by LF or CRLF and leaves it in buf without that ending; a bound of 0 means
// no limit. For "END\r\n", bound 4 stops at the carriage return and the line feed is taken
// separately, while bound 3 stops at "D" and fails with the rest unread.
int memcache_get(VSTREAM *stream, VSTRING *buf, ssize_t bound) {
    int last = bound > 0 ? vstring_get_bound(buf, stream, bound) : vstring_get(buf, stream);
    const char *failure = nullptr;

    if (last == '\n') {
        vstring_truncate(buf, VSTRING_LEN(buf) - 1);
    } else if (last == VSTREAM_EOF || VSTRING_LEN(buf) < bound || bound == 0) {
        failure = "EOF";
    } else if (last == '\r' && VSTREAM_GETC(stream) == '\n') {
        // The bound cut the line between its carriage return and line feed.
    } else {
        failure = "input too long";
    }
    if (failure) {
        if (msg_verbose)
            msg_info("%s got %s", VSTREAM_PATH(stream), failure);
        return -1;
    }
    strip_cr(buf);
    VSTRING_TERMINATE(buf);
    if (msg_verbose)
        msg_info("%s got: %s", VSTREAM_PATH(stream), vstring_str(buf));
    return 0;
}

// The line ending must follow exactly len bytes, so a wrong length fails: "hello\r\n" with len 4
// meets "o" instead of the carriage return.
int memcache_fread(VSTREAM *stream, VSTRING *buf, ssize_t len, bool secret) {
    if (len < 0)
        msg_panic("memcache_fread: negative todo %ld", static_cast<long>(len));
    VSTRING_RESET(buf);
    VSTRING_SPACE(buf, len);
    bool ok = vstream_fread(stream, vstring_str(buf), len) == len;
    if (ok) {
        // The read filled the buffer directly, so the length is set by hand. After a short read it
        // stays 0 and the result is an empty string.
        VSTRING_AT_OFFSET(buf, len);
        ok = VSTREAM_GETC(stream) == '\r' && VSTREAM_GETC(stream) == '\n';
    }
    VSTRING_TERMINATE(buf);
    if (msg_verbose) {
        if (!ok)
            msg_info("%s read: error", VSTREAM_PATH(stream));
        else
            msg_info("%s read: %s", VSTREAM_PATH(stream), secret ? "(secret)" : vstring_str(buf));
    }
    return ok ? 0 : -1;
}
