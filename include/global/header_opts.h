// header_opts.h - the message header names the mail system knows, with the
// handling each one gets.
#pragma once

// One known header.
struct HEADER_OPTS {
    const char *name; // as written in the table, e.g. "Content-Type"
    int type;         // HDR_* header number
    int flags;        // HDR_BIT_* handling bits
};

// Header numbers.
#define HDR_APPARENTLY_TO 1
#define HDR_BCC 2
#define HDR_CC 3
#define HDR_CONTENT_LENGTH 4
#define HDR_CONTENT_TRANSFER_ENCODING 5
#define HDR_CONTENT_TYPE 6
#define HDR_DATE 7
#define HDR_DELIVERED_TO 8
#define HDR_ERRORS_TO 9
#define HDR_FROM 10
#define HDR_MESSAGE_ID 11
#define HDR_RECEIVED 12
#define HDR_REPLY_TO 13
#define HDR_RESENT_BCC 14
#define HDR_RESENT_CC 15
#define HDR_RESENT_DATE 16
#define HDR_RESENT_FROM 17
#define HDR_RESENT_MESSAGE_ID 18
#define HDR_RESENT_REPLY_TO 19
#define HDR_RESENT_SENDER 20
#define HDR_RESENT_TO 21
#define HDR_RETURN_PATH 22
#define HDR_RETURN_RECEIPT_TO 23
#define HDR_SENDER 24
#define HDR_TO 25
#define HDR_MAIL_FOLLOWUP_TO 26
#define HDR_CONTENT_DESCRIPTION 27
#define HDR_CONTENT_DISPOSITION 28
#define HDR_CONTENT_ID 29
#define HDR_MIME_VERSION 30
#define HDR_DISP_NOTIFICATION 31

// Handling bits.
#define HDR_BIT_DROP 0x01      // the cleanup service removes this header
#define HDR_BIT_SENDER 0x02    // holds sender addresses
#define HDR_BIT_RECIPIENT 0x04 // holds recipient addresses
#define HDR_BIT_RESENT 0x08    // a Resent- header
#define HDR_BIT_EXTRACT 0x10   // recipients may be extracted from it
#define HDR_BIT_MIME 0x20      // a MIME header

// The entry of the header whose name starts string: the text before the
// first ":", compared without regard to case and with trailing blanks
// removed. Null for an unknown name; a string without ":" is a panic.
// The entry is static.
const HEADER_OPTS *header_opts_find(const char *string);
