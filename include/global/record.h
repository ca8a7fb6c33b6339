// record.h - typed records, the unit of queue files, maildrop files and
// the message stream to the cleanup service.
//
// One record is a type byte, the data length in 1 to 5 bytes of 7 bits
// each (least significant first, every byte but the last with 0x80 set)
// and the data, without terminator. Pointer records (p) hold a decimal
// file offset, so that a file is patched by appending; readers that
// follow them see one logical sequence, and a pointer to offset 0 leads
// nowhere. Padding records (w) reserve room that is overwritten later.
//
// Writers return the type, or REC_TYPE_ERROR when the stream fails;
// readers return the type, REC_TYPE_EOF or REC_TYPE_ERROR (rec_type.h).
// Callers test for "< 0". Every malformed record is warned about once,
// naming the stream's path.
#pragma once

#include "rec_type.h"

#include <cstdarg>
#include <sys/types.h>

struct VSTREAM;
struct VSTRING;

// Reader flags.
#define REC_FLAG_NONE 0
#define REC_FLAG_FOLLOW_PTR (1 << 0) // follow pointer records
#define REC_FLAG_SKIP_DTXT (1 << 1)  // skip padding records
#define REC_FLAG_SEEK_END (1 << 2)   // after the end record, move to the end of the file
#define REC_FLAG_DEFAULT (REC_FLAG_FOLLOW_PTR | REC_FLAG_SKIP_DTXT | REC_FLAG_SEEK_END)

// Backward jumps of pointer records allowed in one file: more means a loop.
#define REC_REVERSE_JUMP_LIMIT 10000

// Largest and smallest whole-record sizes that rec_pad() can fill exactly.
#define REC_PAD_MIN 3
#define REC_PAD_MAX 129

// ---- Writing ----

// Writes one record of type (0..255, else a panic) holding len bytes of
// data.
int rec_put(VSTREAM *stream, int type, const char *data, ssize_t len);

// One record holding text without its NUL (a null text: an empty record).
int rec_fputs(VSTREAM *stream, int type, const char *text);

// One record holding the formatted text.
int rec_fprintf(VSTREAM *stream, int type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int rec_vfprintf(VSTREAM *stream, int type, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

// A record of max(1, len - 2) blanks, so that the whole record takes
// exactly len bytes for len from 3 to 129 (3 bytes for smaller len). len
// above 129 is a panic: 130 bytes have no exact form.
int rec_pad(VSTREAM *stream, int type, ssize_t len);

// Overwrites the type byte at offset (marking a recipient done, say),
// leaving the stream positioned after it. Type outside 0..255 or a
// negative offset is a panic.
int rec_put_type(VSTREAM *stream, int type, off_t offset);

// ---- Reading ----

// Reads the next record into buf (its data, then a NUL not counted in its
// length) and returns its type. A data length above a non-zero limit is
// an error, after the data is skipped so that the next read finds the
// following record; a negative limit is a panic. flags: REC_FLAG_*.
int rec_get_raw(VSTREAM *stream, VSTRING *buf, ssize_t limit, int flags);

// rec_get_raw() with REC_FLAG_DEFAULT.
inline int rec_get(VSTREAM *stream, VSTRING *buf, ssize_t limit) {
    return rec_get_raw(stream, buf, limit, REC_FLAG_DEFAULT);
}

// Moves stream to the offset held by pointer record data text (leading
// blanks allowed; blanks alone, or a 0, lead nowhere and leave it in
// place). Returns 0, or REC_TYPE_ERROR for a malformed value, a failed
// seek, or more than REC_REVERSE_JUMP_LIMIT backward jumps within one
// reading of the stream (counting starts over with another stream, and
// when the stream was moved other than by rec_goto() since its last jump).
int rec_goto(VSTREAM *stream, const char *text);
