// smtp_stream.h - CRLF-terminated protocol lines on a stream.
//
// Every operation either succeeds or leaves the dialogue through the
// stream's exception (vstream_longjmp()) with SMTP_ERR_EOF or
// SMTP_ERR_TIME, to be caught by the session's vstream_setjmp(); the
// protocol code itself checks no errors. The stream's flags keep the cause.
// When writing failed, the sending half of the connection is shut down
// before leaving, so that the peer sees the end of the data.
//
// The stream is double-buffered: output is written when the buffer fills,
// when the program next reads, or at smtp_flush(). Each operation restarts
// a deadline-mode budget, so the time limit then bounds one whole protocol
// operation; otherwise it bounds each read or write system call.
//
// Use these functions only on a stream prepared with smtp_stream_setup().
#pragma once

#include "vstream.h"
#include "vstring.h"

#include <cstdarg>
#include <sys/types.h>

// Exception codes; applications number their own codes above these.
#define SMTP_ERR_EOF 1  // end of input, or a read or write failed other than by time-out
#define SMTP_ERR_TIME 2 // a read or write timed out

// smtp_get() flags.
#define SMTP_GET_FLAG_NONE 0
#define SMTP_GET_FLAG_SKIP (1 << 0) // discard the rest of an over-long line

// How a line read by smtp_get() ended, before its terminator was removed.
enum class smtp_line_end {
    none,   // no line end: the line was cut at the bound
    lf,     // a bare LF
    crlf,   // exactly one CR, then LF
    crs_lf, // two or more CRs, then LF
};

// Whether the line ended in CR LF (possibly after more CRs).
inline bool smtp_line_end_is_crlf(smtp_line_end end) {
    return end == smtp_line_end::crlf || end == smtp_line_end::crs_lf;
}

// Makes the stream double-buffered, sets its time-out to maxtime seconds,
// starts deadline mode when enable_deadline is non-zero (maxtime must then
// be positive) and stops it otherwise, and gives it an exception buffer.
void smtp_stream_setup(VSTREAM *stream, int maxtime, int enable_deadline);

// Reads one line into vp (terminated). Returns '\n' when a whole line was
// read, with its terminator (LF and every CR just before it) removed;
// otherwise the last byte stored, for a line cut at bound bytes (0: no
// bound). With SMTP_GET_FLAG_SKIP the rest of a cut line is discarded.
// End of input, even after a partial line, leaves with SMTP_ERR_EOF.
// When end is not null, it tells how the line ended: the message text
// needs to tell "." CR LF from "." CR CR LF, which read the same.
int smtp_get(VSTRING *vp, VSTREAM *stream, ssize_t bound, int flags, smtp_line_end *end = nullptr);

// Reads one byte and returns it (0..255).
int smtp_fgetc(VSTREAM *stream);

// Writes todo bytes of text followed by CRLF. Negative todo is a panic.
void smtp_fputs(const char *text, ssize_t todo, VSTREAM *stream);

// Writes todo bytes of text, without CRLF. Negative todo is a panic.
void smtp_fwrite(const char *text, ssize_t todo, VSTREAM *stream);

// Writes one byte.
void smtp_fputc(int ch, VSTREAM *stream);

// Writes the formatted text followed by CRLF.
void smtp_printf(VSTREAM *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void smtp_vprintf(VSTREAM *stream, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Writes out all buffered output.
void smtp_flush(VSTREAM *stream);
