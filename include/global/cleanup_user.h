// cleanup_user.h - the request flags and status bits of the cleanup stream,
// shared by the cleanup service and its clients.
#pragma once

// Request flags: the client's "flags" attribute.
#define CLEANUP_FLAG_NONE 0
#define CLEANUP_FLAG_BOUNCE (1 << 0)     // enable_bad_mail_bounce
#define CLEANUP_FLAG_FILTER (1 << 1)     // enable_header_body_filter
#define CLEANUP_FLAG_HOLD (1 << 2)       // hold_message
#define CLEANUP_FLAG_DISCARD (1 << 3)    // discard_message
#define CLEANUP_FLAG_BCC_OK (1 << 4)     // enable_automatic_bcc
#define CLEANUP_FLAG_MAP_OK (1 << 5)     // enable_address_mapping
#define CLEANUP_FLAG_MILTER (1 << 6)     // enable_milters
#define CLEANUP_FLAG_SMTP_REPLY (1 << 7) // enable_smtp_reply
#define CLEANUP_FLAG_MASK 0xffff
// What a flags record inside the envelope may add.
#define CLEANUP_FLAG_MASK_EXTRA (CLEANUP_FLAG_HOLD | CLEANUP_FLAG_DISCARD)

// Status bits of the reply.
#define CLEANUP_STAT_OK 0
#define CLEANUP_STAT_BAD (1 << 0)   // internal protocol error
#define CLEANUP_STAT_WRITE (1 << 1) // queue file write error
#define CLEANUP_STAT_SIZE (1 << 2)  // message file too big
#define CLEANUP_STAT_CONT (1 << 3)  // message content rejected
#define CLEANUP_STAT_HOPS (1 << 4)  // too many hops
#define CLEANUP_STAT_RCPT (1 << 6)  // no recipients specified
#define CLEANUP_STAT_PROXY (1 << 7) // proxy reject
#define CLEANUP_STAT_DEFER (1 << 8) // temporary reject
#define CLEANUP_STAT_MASK_CANT_BOUNCE                                                              \
    (CLEANUP_STAT_BAD | CLEANUP_STAT_WRITE | CLEANUP_STAT_DEFER | CLEANUP_STAT_RCPT)
#define CLEANUP_STAT_MASK_INCOMPLETE                                                               \
    (CLEANUP_STAT_BAD | CLEANUP_STAT_WRITE | CLEANUP_STAT_SIZE | CLEANUP_STAT_DEFER)
