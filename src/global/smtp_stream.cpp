// smtp_stream.cpp - CRLF-terminated protocol lines on a stream.
#include "smtp_stream.h"

#include "msg.h"
#include "vstring_get.h"

#include <sys/socket.h>

namespace {

// Each operation gets the stream's whole time limit afresh, and a flag
// left over from an earlier failure must not end this one.
void smtp_timeout_reset(VSTREAM *stream) {
    vstream_clearerr(stream);
    if (stream->buf.flags & VSTREAM_FLAG_DEADLINE)
        vstream_control(stream, CA_VSTREAM_CTL_START_DEADLINE, CA_VSTREAM_CTL_END);
}

int smtp_write_fd(const VSTREAM *stream) {
    return (stream->buf.flags & VSTREAM_FLAG_DOUBLE) ? stream->write_fd : stream->fd;
}

[[noreturn]] void smtp_longjmp(VSTREAM *stream, int code, const char *where) {
    if (msg_verbose)
        msg_info("%s: %s", where, code == SMTP_ERR_TIME ? "timeout" : "EOF");
    // Without this the peer of a failed write may wait for more data
    // until its own time-out.
    if (stream->buf.flags & (VBUF_FLAG_WR_ERR | VBUF_FLAG_WR_TIMEOUT))
        (void)shutdown(smtp_write_fd(stream), SHUT_WR);
    vstream_longjmp(stream, code);
}

// Leaves when the operation failed. For reads end of input is a
// failure; for writes a short write is.
void smtp_check(VSTREAM *stream, bool failed, const char *where) {
    if (vstream_ftimeout(stream))
        smtp_longjmp(stream, SMTP_ERR_TIME, where);
    if (vstream_ferror(stream) || failed)
        smtp_longjmp(stream, SMTP_ERR_EOF, where);
}

void smtp_check_read(VSTREAM *stream, const char *where) {
    smtp_check(stream, vstream_feof(stream), where);
}

// Removes the LF at the end of vp and every CR just before it; returns
// how many CRs there were.
ssize_t smtp_strip_terminator(VSTRING *vp) {
    ssize_t end = VSTRING_LEN(vp) - 1;
    ssize_t len = end;
    const char *str = vstring_str(vp);

    while (len > 0 && str[len - 1] == '\r')
        len -= 1;
    vstring_truncate(vp, len);
    VSTRING_TERMINATE(vp);
    return end - len;
}

smtp_line_end smtp_line_end_of(ssize_t crs) {
    return crs == 0 ? smtp_line_end::lf : crs == 1 ? smtp_line_end::crlf : smtp_line_end::crs_lf;
}

} // namespace

void smtp_stream_setup(VSTREAM *stream, int maxtime, int enable_deadline) {
    if (msg_verbose)
        msg_info("smtp_stream_setup: maxtime=%d enable_deadline=%d", maxtime, enable_deadline);
    vstream_control(stream, CA_VSTREAM_CTL_DOUBLE, CA_VSTREAM_CTL_TIMEOUT(maxtime),
                    enable_deadline ? CA_VSTREAM_CTL_START_DEADLINE : CA_VSTREAM_CTL_STOP_DEADLINE,
                    CA_VSTREAM_CTL_EXCEPT, CA_VSTREAM_CTL_END);
}

int smtp_get(VSTRING *vp, VSTREAM *stream, ssize_t bound, int flags, smtp_line_end *end) {
    smtp_timeout_reset(stream);
    int last_char = bound == 0 ? vstring_get(vp, stream) : vstring_get_bound(vp, stream, bound);

    // A bound that fell between CR and LF: the LF still belongs to this
    // line, or a following "CR LF" would read as an empty line.
    if (last_char == '\r') {
        int next_char = VSTREAM_GETC(stream);
        if (next_char == '\n') {
            VSTRING_ADDCH(vp, '\n');
            last_char = '\n';
        } else if (next_char != VSTREAM_EOF) {
            VSTREAM_UNGETC(stream, next_char);
        }
    }
    smtp_line_end line_end = smtp_line_end::none;
    if (last_char == '\n') {
        line_end = smtp_line_end_of(smtp_strip_terminator(vp));
    } else if ((flags & SMTP_GET_FLAG_SKIP) && (stream->buf.flags & VBUF_FLAG_BAD) == 0) {
        int ch;
        while ((ch = VSTREAM_GETC(stream)) != VSTREAM_EOF && ch != '\n')
            /* void */;
    }
    smtp_check_read(stream, "smtp_get");
    if (end)
        *end = line_end;
    return last_char;
}

int smtp_fgetc(VSTREAM *stream) {
    smtp_timeout_reset(stream);
    int ch = VSTREAM_GETC(stream);
    smtp_check_read(stream, "smtp_fgetc");
    return ch;
}

void smtp_fputs(const char *text, ssize_t todo, VSTREAM *stream) {
    if (todo < 0)
        msg_panic("smtp_fputs: negative todo %ld", static_cast<long>(todo));
    smtp_timeout_reset(stream);
    bool failed =
        vstream_fwrite(stream, text, todo) != todo || vstream_fwrite(stream, "\r\n", 2) != 2;
    smtp_check(stream, failed, "smtp_fputs");
}

void smtp_fwrite(const char *text, ssize_t todo, VSTREAM *stream) {
    if (todo < 0)
        msg_panic("smtp_fwrite: negative todo %ld", static_cast<long>(todo));
    smtp_timeout_reset(stream);
    bool failed = vstream_fwrite(stream, text, todo) != todo;
    smtp_check(stream, failed, "smtp_fwrite");
}

void smtp_fputc(int ch, VSTREAM *stream) {
    smtp_timeout_reset(stream);
    bool failed = VSTREAM_PUTC(ch, stream) == VSTREAM_EOF;
    smtp_check(stream, failed, "smtp_fputc");
}

void smtp_vprintf(VSTREAM *stream, const char *fmt, va_list ap) {
    smtp_timeout_reset(stream);
    vstream_vfprintf(stream, fmt, ap);
    bool failed = vstream_fwrite(stream, "\r\n", 2) != 2;
    smtp_check(stream, failed, "smtp_vprintf");
}

void smtp_printf(VSTREAM *stream, const char *fmt, ...) {
    va_list ap;

    va_start(ap, fmt);
    smtp_vprintf(stream, fmt, ap);
    va_end(ap);
}

void smtp_flush(VSTREAM *stream) {
    smtp_timeout_reset(stream);
    bool failed = vstream_fflush(stream) != 0;
    smtp_check(stream, failed, "smtp_flush");
}
