// cleanup_user.h - the cleanup service's status bits and request flags,
// and their texts for replies, logging and error messages.
//
// When several status bits are set, the table order of
// cleanup_stat_detail() decides which one is reported.
#pragma once

// Status bits of the cleanup service's final "status" reply.
#define CLEANUP_STAT_OK 0        // success
#define CLEANUP_STAT_BAD 0x1     // internal protocol error
#define CLEANUP_STAT_WRITE 0x2   // queue file write error
#define CLEANUP_STAT_SIZE 0x4    // message file too big
#define CLEANUP_STAT_CONT 0x8    // message content rejected
#define CLEANUP_STAT_HOPS 0x10   // too many hops
#define CLEANUP_STAT_RCPT 0x40   // no recipients specified
#define CLEANUP_STAT_PROXY 0x80  // queue file write error (proxy)
#define CLEANUP_STAT_DEFER 0x100 // service unavailable

// Request flags of the "flags" attribute.
#define CLEANUP_FLAG_NONE 0
#define CLEANUP_FLAG_BOUNCE 0x1      // "enable_bad_mail_bounce"
#define CLEANUP_FLAG_FILTER 0x2      // "enable_header_body_filter"
#define CLEANUP_FLAG_HOLD 0x4        // "hold_message"
#define CLEANUP_FLAG_DISCARD 0x8     // "discard_message"
#define CLEANUP_FLAG_BCC_OK 0x10     // "enable_automatic_bcc"
#define CLEANUP_FLAG_MAP_OK 0x20     // "enable_address_mapping"
#define CLEANUP_FLAG_MILTER 0x40     // "enable_milters"
#define CLEANUP_FLAG_SMTP_REPLY 0x80 // "enable_smtp_reply"
#define CLEANUP_FLAG_MASK_ALL 0xff

// One row of the status table.
struct CLEANUP_STAT_DETAIL {
    unsigned status;  // the status bit
    int smtp;         // SMTP reply code
    const char *dsn;  // enhanced status code
    const char *text; // human-readable text
};

// The success row for 0, else the first row in precedence order whose bit
// is set; a status with no known bit is a panic. Static storage.
const CLEANUP_STAT_DETAIL *cleanup_stat_detail(unsigned status);

// "Success" for 0, else the text of cleanup_stat_detail()'s row; a status
// with no known bit is a panic. Static storage.
const char *cleanup_strerror(unsigned status);

// "none" for 0, else the words of the set flags in table order separated
// by blanks, in a buffer of the function's own that the next call
// overwrites. An unknown bit is a panic.
const char *cleanup_strflags(unsigned flags);
