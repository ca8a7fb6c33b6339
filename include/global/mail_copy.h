// mail_copy.h - copy the content of a queued message to a mailbox, file or
// command, with optional envelope lines and line escapes.
#pragma once

#include "dsn_buf.h"

struct VSTREAM;

// Copy options.
#define MAIL_COPY_ESCAPE_FROM (1 << 0)     // ">" before a line that starts with "From "
#define MAIL_COPY_TO_FILE (1 << 1)         // append to a file, sync it, truncate back on failure
#define MAIL_COPY_FROM_LINE (1 << 2)       // the "From " envelope line first
#define MAIL_COPY_ADD_DELIVERED (1 << 3)   // a Delivered-To header
#define MAIL_COPY_ADD_RETURN_PATH (1 << 4) // a Return-Path header
#define MAIL_COPY_DOT_STUFF (1 << 5)       // "." before a line that starts with "."
#define MAIL_COPY_END_BLANK (1 << 6)       // an empty line after the message
#define MAIL_COPY_ADD_ORIG_RCPT (1 << 7)   // an X-Original-To header

// Result bits; 0 is success.
#define MAIL_COPY_FAIL_CORRUPT (1 << 0) // the content ended badly; the queue file is marked corrupt
#define MAIL_COPY_FAIL_READ (1 << 1)
#define MAIL_COPY_FAIL_WRITE (1 << 2)

// Copies the message content of the queue file src (positioned at its
// start) to dst, writing eol ("\n" or "\r\n") after each line, and always
// closes dst. sender, orig_rcpt and delivered (internal form) are needed
// only by the options that write them (a null one is then a panic). Under
// MAIL_COPY_TO_FILE a failed copy leaves the file as long as it was. An
// envelope address with a carriage return or line feed writes nothing and
// fails with MAIL_COPY_FAIL_WRITE. With why given, a read or write failure
// leaves a status and reason there. Returns MAIL_COPY_FAIL_* bits, with
// errno at the error of a failed write (else of a failed read).
int mail_copy(const char *sender, const char *orig_rcpt, const char *delivered, VSTREAM *src,
              VSTREAM *dst, int flags, const char *eol, DSN_BUF *why);

// The envelope check of mail_copy() alone, for callers that must refuse
// before they start a command: 0 when the addresses that flags would write
// hold no carriage return or line feed, else -1 with status "5.1.7"
// (sender) or "5.1.3" (recipient) and the reason in why (when given).
int mail_copy_check_envelope(const char *sender, const char *orig_rcpt, const char *delivered,
                             int flags, DSN_BUF *why);
