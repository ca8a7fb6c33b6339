// netstring.cpp - netstrings on streams and in memory.
#include "netstring.h"

#include "msg.h"

#include <climits>
#include <cstdarg>

namespace {

// Data are read in pieces of this size, so that the buffer grows with the
// bytes that actually arrive rather than with the announced length.
constexpr ssize_t netstring_chunk = 8192;

// Sorts a failed read or write into timeout or end of input by the stream's timeout flag. Callers
// rely on it not returning.
[[noreturn]] void netstring_io_except(VSTREAM *stream) {
    netstring_except(stream, vstream_ftimeout(stream) ? NETSTRING_ERR_TIME : NETSTRING_ERR_EOF);
}

// Caps logged data at 30 bytes and gives the int that a "%.*s" precision requires.
int netstring_log_len(ssize_t len) {
    return static_cast<int>(len < 30 ? len : 30);
}

} // namespace

// Needed before the other stream functions, which report errors by jumping to the caller's
// vstream_setjmp and not by return value.
void netstring_setup(VSTREAM *stream, int timeout) {
    vstream_control(stream, CA_VSTREAM_CTL_TIMEOUT(timeout), CA_VSTREAM_CTL_EXCEPT,
                    CA_VSTREAM_CTL_END);
}

void netstring_except(VSTREAM *stream, int code) {
    vstream_longjmp(stream, code);
}

// Consumes the digits and the colon. A colon with no digits before it gives length 0.
ssize_t netstring_get_length(VSTREAM *stream) {
    const char *myname = "netstring_get_length";
    ssize_t len = 0;

    for (;;) {
        int ch = VSTREAM_GETC(stream);
        if (ch == VSTREAM_EOF)
            netstring_io_except(stream);
        if (ch == ':')
            break;
        if (ch < '0' || ch > '9')
            netstring_except(stream, NETSTRING_ERR_FORMAT);
        // With a 64-bit SSIZE_MAX, 922337203685477580 may still be followed by a 7, but an 8 makes
        // the bound one smaller and is refused.
        int digit = ch - '0';
        // Refuse before multiplying: a wrapped length could look valid.
        if (len > (SSIZE_MAX - digit) / 10)
            netstring_except(stream, NETSTRING_ERR_SIZE);
        len = len * 10 + digit;
    }
    if (msg_verbose > 1)
        msg_info("%s: read netstring length %ld", myname, static_cast<long>(len));
    return len;
}

// Replaces the content of buf with exactly len bytes, then insists on the closing comma. The
// length must already have been read from the stream.
VSTRING *netstring_get_data(VSTREAM *stream, VSTRING *buf, ssize_t len) {
    const char *myname = "netstring_get_data";

    VSTRING_RESET(buf);
    for (ssize_t remaining = len; remaining > 0;) {
        ssize_t want = remaining < netstring_chunk ? remaining : netstring_chunk;
        VSTRING_SPACE(buf, want);
        ssize_t got = vstream_fread(stream, vstring_end(buf), want);
        // The read wrote behind the buffer's back, so its length is moved on by hand, before the
        // next piece is placed at the new end.
        VSTRING_AT_OFFSET(buf, VSTRING_LEN(buf) + got);
        if (got != want)
            netstring_io_except(stream);
        remaining -= got;
    }
    if (msg_verbose > 1)
        msg_info("%s: read netstring data %.*s", myname, netstring_log_len(len), vstring_str(buf));
    netstring_get_terminator(stream);
    return buf;
}

void netstring_get_terminator(VSTREAM *stream) {
    int ch = VSTREAM_GETC(stream);

    if (ch == VSTREAM_EOF)
        netstring_io_except(stream);
    // The wrong byte has been consumed by the time the error is raised.
    if (ch != ',')
        netstring_except(stream, NETSTRING_ERR_FORMAT);
}

VSTRING *netstring_get(VSTREAM *stream, VSTRING *buf, ssize_t limit) {
    ssize_t len = netstring_get_length(stream);

    // A limit of zero or less means no limit. Checking here leaves the data of an oversized
    // netstring unread.
    if (limit > 0 && len > limit)
        netstring_except(stream, NETSTRING_ERR_SIZE);
    return netstring_get_data(stream, buf, len);
}

void netstring_put(VSTREAM *stream, const char *data, ssize_t len) {
    const char *myname = "netstring_put";

    if (msg_verbose > 1)
        msg_info("%s: write netstring len %ld data %.*s", myname, static_cast<long>(len),
                 netstring_log_len(len), data);
    vstream_fprintf(stream, "%ld:", static_cast<long>(len));
    vstream_fwrite(stream, data, len);
    VSTREAM_PUTC(',', stream);
}

// Joins the parts into one netstring: "ab" and "cde" become "5:abcde,". Parts are pointer and
// length pairs ended by a null pointer, and the lengths must be passed as ssize_t because va_arg
// reads that type. The total goes out first, hence two passes.
void netstring_put_multi(VSTREAM *stream, const char *data, ssize_t len, ...) {
    const char *myname = "netstring_put_multi";
    va_list ap;
    ssize_t total = 0;

    // First pass: check every part and add up the lengths.
    va_start(ap, len);
    const char *part = data;
    ssize_t part_len = len;
    while (part) {
        // Caught in the first pass, before anything has been written.
        if (part_len < 0)
            msg_panic("%s: bad data length %ld", myname, static_cast<long>(part_len));
        total += part_len;
        // The closing null pointer has no length after it, so none may be fetched.
        if ((part = va_arg(ap, const char *)) != nullptr)
            part_len = va_arg(ap, ssize_t);
    }
    va_end(ap);

    if (msg_verbose > 1)
        msg_info("%s: write netstring len %ld data %.*s", myname, static_cast<long>(total),
                 netstring_log_len(len), data);
    vstream_fprintf(stream, "%ld:", static_cast<long>(total));

    va_start(ap, len);
    part = data;
    part_len = len;
    while (part) {
        if (part_len > 0 && vstream_fwrite(stream, part, part_len) != part_len) {
            // Must come before the call below, which jumps away and never gets to the va_end after
            // the loop.
            va_end(ap);
            netstring_io_except(stream);
        }
        if ((part = va_arg(ap, const char *)) != nullptr)
            part_len = va_arg(ap, ssize_t);
    }
    va_end(ap);
    VSTREAM_PUTC(',', stream);
}

// Output is buffered, so a failed write may not show until this flush.
void netstring_fflush(VSTREAM *stream) {
    if (vstream_fflush(stream) == VSTREAM_EOF)
        netstring_io_except(stream);
}

VSTRING *netstring_memcpy(VSTRING *buf, const char *data, ssize_t len) {
    // Formatting overwrites buf here, while netstring_memcat appends to it.
    vstring_sprintf(buf, "%ld:", static_cast<long>(len));
    vstring_memcat(buf, data, len);
    VSTRING_ADDCH(buf, ',');
    return buf;
}

VSTRING *netstring_memcat(VSTRING *buf, const char *data, ssize_t len) {
    vstring_sprintf_append(buf, "%ld:", static_cast<long>(len));
    vstring_memcat(buf, data, len);
    VSTRING_ADDCH(buf, ',');
    return buf;
}
