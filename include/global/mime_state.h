// mime_state.h - a streaming parser for message content.
//
// The caller feeds the message one queue-file record at a time: a whole
// line (REC_TYPE_NORM) or a piece of a long line whose rest follows in the
// next record (REC_TYPE_CONT); any other record type ends the content. The
// parser joins folded and over-long header lines, tells headers from body
// lines, follows multipart boundaries and attached messages, and hands each
// header, each body line and the two "end" events to the caller. On request
// it reports MIME violations and converts 8-bit content to 7-bit
// (quoted-printable) on the fly. Limits: header_size_limit,
// mime_nesting_limit and mime_boundary_length_limit, read at each use.
#pragma once

#include "header_opts.h"
#include "vstring.h"

#include <sys/types.h>

struct MIME_STATE;

// Header classes, as passed to the header callback.
#define MIME_HDR_PRIMARY 1   // the message's own header
#define MIME_HDR_MULTIPART 2 // the header of a body part
#define MIME_HDR_NESTED 3    // the header of an attached message
#define MIME_HDR_FIRST MIME_HDR_PRIMARY
#define MIME_HDR_LAST MIME_HDR_NESTED

// A complete header in buf (folded lines joined by a newline, no trailing
// newline); header_info is its known-header entry or null. The callback
// may change buf.
typedef void (*MIME_STATE_HEAD_OUT)(void *context, int header_class, const HEADER_OPTS *header_info,
                                    VSTRING *buf, off_t offset);
// One body record (REC_TYPE_NORM or REC_TYPE_CONT), not NUL-terminated.
typedef void (*MIME_STATE_BODY_OUT)(void *context, int rec_type, const char *text, ssize_t len,
                                    off_t offset);
// The end of the primary header, or of the content.
typedef void (*MIME_STATE_ANY_END)(void *context);
// One MIME violation (a MIME_FAULT_* bit) and the text concerned.
typedef void (*MIME_STATE_ERR_PRINT)(void *context, int err_flag, const char *text, ssize_t len);

// Options.
#define MIME_OPTION_DOWNGRADE 0x01            // 8-bit and binary content to 7-bit
#define MIME_OPTION_REPORT_8BIT_BODY 0x02     // 8-bit bytes in a 7bit body
#define MIME_OPTION_REPORT_8BIT_HEADER 0x04   // 8-bit bytes in a header
#define MIME_OPTION_REPORT_DOMAIN 0x08        // message/* or multipart/* encoded
#define MIME_OPTION_RECURSE_ALL_MESSAGE 0x10  // every message/* body is a message
#define MIME_OPTION_REPORT_HEADER_LENGTH 0x20 // headers cut at the length limit
#define MIME_OPTION_NO_MIME 0x40              // only split header and body
#define MIME_OPTION_REPORT_NESTING 0x80       // multipart nesting beyond the limit

// Error bits, in priority order.
#define MIME_FAULT_NESTING 0x01
#define MIME_FAULT_HEADER_LENGTH 0x02
#define MIME_FAULT_8BIT_HEADER 0x04
#define MIME_FAULT_8BIT_BODY 0x08
#define MIME_FAULT_DOMAIN 0x10

// The description of an error bit.
struct MIME_STATE_DETAIL {
    int code;         // MIME_FAULT_*
    const char *dsn;  // enhanced status code, e.g. "5.6.0"
    const char *text; // e.g. "MIME nesting exceeds safety limit"
};

// A parser in the primary header state, for text/plain 7bit content. Any
// callback may be null; every callback gets context first. Each error bit
// is reported to err_print at most once. Free with mime_state_free().
MIME_STATE *mime_state_alloc(int flags, MIME_STATE_HEAD_OUT head_out, MIME_STATE_ANY_END head_end,
                             MIME_STATE_BODY_OUT body_out, MIME_STATE_ANY_END body_end,
                             MIME_STATE_ERR_PRINT err_print, void *context);

// Processes one record of len bytes (text need not be NUL-terminated) and
// returns the error bits found so far.
int mime_state_update(MIME_STATE *state, int rec_type, const char *text, ssize_t len);

// Frees the parser; returns null.
MIME_STATE *mime_state_free(MIME_STATE *state);

// The text, or the description, of the highest-priority bit set in
// error_code (static). 0 or an unknown code is a panic.
const char *mime_state_error(int error_code);
const MIME_STATE_DETAIL *mime_state_detail(int error_code);
