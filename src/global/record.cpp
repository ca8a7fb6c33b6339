// record.cpp - typed records: writers, the reader and pointer records.
#include "record.h"

#include "msg.h"
#include "off_cvt.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int length_bytes_max = 5;
// Data is read in pieces of at most this size, so that a damaged length
// costs no memory beyond the bytes the file really holds.
constexpr ssize_t read_chunk = 64 * 1024;

void check_type(const char *myname, int type) {
    if (type < 0 || type > 255)
        msg_panic("%s: bad record type %d", myname, type);
}

// Reads and discards len bytes; false at end of input.
bool skip_data(VSTREAM *stream, ssize_t len) {
    char junk[4096];

    while (len > 0) {
        ssize_t want = std::min<ssize_t>(len, sizeof(junk));
        if (vstream_fread(stream, junk, want) != want)
            return false;
        len -= want;
    }
    return true;
}

// Reads exactly len bytes into buf, then a NUL; false at end of input.
bool read_data(VSTREAM *stream, VSTRING *buf, ssize_t len) {
    VSTRING_RESET(buf);
    for (ssize_t done = 0; done < len;) {
        ssize_t want = std::min(len - done, read_chunk);
        VSTRING_SPACE(buf, want);
        ssize_t got = vstream_fread(stream, vstring_str(buf) + done, want);
        if (got > 0) {
            done += got;
            VSTRING_AT_OFFSET(buf, done);
        }
        if (got != want)
            return false;
    }
    VSTRING_TERMINATE(buf);
    return true;
}

// Reads one record as it is: its type, REC_TYPE_EOF or REC_TYPE_ERROR.
int get_one_record(VSTREAM *stream, VSTRING *buf, ssize_t limit) {
    static const char myname[] = "rec_get";

    int type = VSTREAM_GETC(stream);
    if (type == VSTREAM_EOF)
        return REC_TYPE_EOF;

    uint32_t value = 0;
    for (int count = 0;; count++) {
        if (count == length_bytes_max) {
            msg_warn("%s: too many length bits, record type %d", VSTREAM_PATH(stream), type);
            return REC_TYPE_ERROR;
        }
        int ch = VSTREAM_GETC(stream);
        if (ch == VSTREAM_EOF) {
            msg_warn("%s: unexpected EOF reading length, record type %d", VSTREAM_PATH(stream),
                     type);
            return REC_TYPE_ERROR;
        }
        value |= (uint32_t)(ch & 0x7f) << (7 * count);
        if ((ch & 0x80) == 0)
            break;
    }
    long len = (int32_t)value;
    if (len < 0 || (limit > 0 && len > limit)) {
        msg_warn("%s: illegal length %ld, record type %d", VSTREAM_PATH(stream), len, type);
        if (len > 0)
            (void)skip_data(stream, len);
        return REC_TYPE_ERROR;
    }
    if (!read_data(stream, buf, len)) {
        msg_warn("%s: unexpected EOF in data, record type %d length %ld", VSTREAM_PATH(stream),
                 type, len);
        return REC_TYPE_ERROR;
    }
    if (msg_verbose > 2)
        msg_info("%s: type %c len %ld data %.10s", myname, type, len, vstring_str(buf));
    return type;
}

} // namespace

int rec_put(VSTREAM *stream, int type, const char *data, ssize_t len) {
    check_type("rec_put", type);
    if (len < 0)
        msg_panic("rec_put: bad record length %ld", (long)len);
    if (msg_verbose > 2)
        msg_info("rec_put: type %c len %ld data %.*s", type, (long)len,
                 (int)std::min<ssize_t>(len, 10), len > 0 ? data : "");
    if (VSTREAM_PUTC(type, stream) == VSTREAM_EOF)
        return REC_TYPE_ERROR;
    size_t rest = (size_t)len;
    do {
        int ch = rest & 0x7f;
        if (rest > 0x7f)
            ch |= 0x80;
        if (VSTREAM_PUTC(ch, stream) == VSTREAM_EOF)
            return REC_TYPE_ERROR;
        rest >>= 7;
    } while (rest != 0);
    if (len > 0 && vstream_fwrite(stream, data, len) != len)
        return REC_TYPE_ERROR;
    return type;
}

int rec_fputs(VSTREAM *stream, int type, const char *text) {
    return rec_put(stream, type, text, text ? (ssize_t)strlen(text) : 0);
}

int rec_vfprintf(VSTREAM *stream, int type, const char *format, va_list ap) {
    static VSTRING *text;

    if (text == nullptr)
        text = vstring_alloc(100);
    vstring_vsprintf(text, format, ap);
    return rec_put(stream, type, vstring_str(text), VSTRING_LEN(text));
}

int rec_fprintf(VSTREAM *stream, int type, const char *format, ...) {
    va_list ap;

    va_start(ap, format);
    int result = rec_vfprintf(stream, type, format, ap);
    va_end(ap);
    return result;
}

int rec_pad(VSTREAM *stream, int type, ssize_t len) {
    // Type byte and one length byte: 127 blanks is the most that one
    // length byte covers.
    if (len > REC_PAD_MAX)
        msg_panic("rec_pad: bad padding size %ld", (long)len);
    int width = (int)std::max<ssize_t>(1, len - 2);
    return rec_fprintf(stream, type, "%*s", width, "");
}

int rec_put_type(VSTREAM *stream, int type, off_t offset) {
    check_type("rec_put_type", type);
    if (offset < 0)
        msg_panic("rec_put_type: bad offset %ld", (long)offset);
    if (msg_verbose > 2)
        msg_info("rec_put_type: %d at %ld", type, (long)offset);
    if (vstream_fseek(stream, offset, SEEK_SET) < 0 || VSTREAM_PUTC(type, stream) == VSTREAM_EOF)
        return REC_TYPE_ERROR;
    return type;
}

int rec_goto(VSTREAM *stream, const char *text) {
    // The jump guard belongs to one reading of one open stream: it starts
    // over with another stream, and when the reader itself moved the
    // stream since the last jump (a new pass over the file).
    static const VSTREAM *saved_stream;
    static unsigned long saved_serial;
    static off_t saved_offset;
    static int reverse_count;
    const char *path = VSTREAM_PATH(stream);

    if (stream != saved_stream || stream->seek_serial != saved_serial) {
        saved_stream = stream;
        saved_offset = 0;
        reverse_count = 0;
    }
    while (*text == ' ' || *text == '\t')
        text++;
    off_t offset = off_cvt_string(text);
    if (offset < 0) {
        msg_warn("%s: malformed pointer record value: %s", path, text);
        return REC_TYPE_ERROR;
    }
    if (offset == 0)
        return 0;
    if (offset <= saved_offset && ++reverse_count > REC_REVERSE_JUMP_LIMIT) {
        msg_warn("%s: too many reverse jump records", path);
        return REC_TYPE_ERROR;
    }
    if (vstream_fseek(stream, offset, SEEK_SET) < 0) {
        msg_warn("%s: seek error after pointer record: %m", path);
        return REC_TYPE_ERROR;
    }
    saved_serial = stream->seek_serial;
    saved_offset = offset;
    return 0;
}

int rec_get_raw(VSTREAM *stream, VSTRING *buf, ssize_t limit, int flags) {
    if (limit < 0)
        msg_panic("%s: bad record size limit: %ld", "rec_get", (long)limit);
    for (;;) {
        int type = get_one_record(stream, buf, limit);
        if (type < 0)
            return type;
        if ((flags & REC_FLAG_FOLLOW_PTR) && type == REC_TYPE_PTR) {
            if (rec_goto(stream, vstring_str(buf)) < 0)
                return REC_TYPE_ERROR;
            continue;
        }
        if ((flags & REC_FLAG_SKIP_DTXT) && type == REC_TYPE_DTXT)
            continue;
        // Whatever follows the end record is not part of the message.
        if ((flags & REC_FLAG_SEEK_END) && type == REC_TYPE_END)
            (void)vstream_fseek(stream, 0, SEEK_END);
        return type;
    }
}
