// bounce_info.h - one notice being composed: the facts read from the
// returned message's queue file and status log, and the writers of the
// notice's lines (headers, text part, status part, returned message).
//
// Every writer returns 0, or non-zero when the posting stream failed.
#pragma once

#include "bounce_log.h"
#include "bounce_template.h"
#include "dsn_buf.h"
#include "rcpt_buf.h"

#include <ctime>

struct VSTREAM;
struct VSTRING;

// DSN notify filters of the log loops.
#define BOUNCE_MSG_FAIL DSN_NOTIFY_FAILURE
#define BOUNCE_MSG_WARN DSN_NOTIFY_DELAY
#define BOUNCE_MSG_ALL (DSN_NOTIFY_NEVER | DSN_NOTIFY_ANY)

// What bounce_header() writes for.
#define BOUNCE_HEADER_SENDER 0
#define BOUNCE_HEADER_POSTMASTER 1

struct BOUNCE_INFO {
    const char *service;        // the log queue, or "none"
    const char *queue_name;     // the returned message's queue
    const char *queue_id;       // and queue id
    const char *mime_encoding;  // "7bit", "8bit" or null
    const char *dsn_envid;      // null when none
    char *mime_boundary;        // owned
    BOUNCE_TEMPLATE *template_; // the template in use
    VSTRING *buf;               // scratch
    VSTRING *sender;            // header-quoted, empty when unknown
    VSTREAM *orig_fp;           // the queue file, null when gone
    long orig_offs;             // message content offset, 0 when unknown
    time_t arrival_time;        // 0 when unknown
    long message_size;          // 0 when unknown
    RCPT_BUF *rcpt_buf;         // the current recipient
    DSN_BUF *dsn_buf;           // and its status
    BOUNCE_LOG *log_handle;     // null without a log
    char *mail_name;            // mail_name safe inside a header name (owned)
    bool owns_buffers;          // rcpt_buf and dsn_buf are ours
};

// With the log service/queue_id open (none when it does not exist; any
// other open error is fatal). Free with bounce_mail_free().
BOUNCE_INFO *bounce_mail_init(const char *service, const char *queue_name, const char *queue_id,
                              const char *encoding, const char *dsn_envid,
                              BOUNCE_TEMPLATE *template_);
// Without a log, for the one recipient and status lent by the caller,
// whose RECIPIENT and DSN views must be set.
BOUNCE_INFO *bounce_mail_one_init(const char *queue_name, const char *queue_id,
                                  const char *encoding, const char *dsn_envid, RCPT_BUF *rcpt_buf,
                                  DSN_BUF *dsn_buf, BOUNCE_TEMPLATE *template_);
void bounce_mail_free(BOUNCE_INFO *bounce_info);

// The lines of a notice, in order.
int bounce_header(VSTREAM *stream, BOUNCE_INFO *bounce_info, const char *dest, int postmaster_copy);
int bounce_boilerplate(VSTREAM *stream, BOUNCE_INFO *bounce_info);
int bounce_recipient_log(VSTREAM *stream, BOUNCE_INFO *bounce_info);
int bounce_header_dsn(VSTREAM *stream, BOUNCE_INFO *bounce_info);
int bounce_recipient_dsn(VSTREAM *stream, BOUNCE_INFO *bounce_info);
// dsn_ret: DSN_RET_FULL, DSN_RET_HDRS (0 counts as full).
int bounce_original(VSTREAM *stream, BOUNCE_INFO *bounce_info, int dsn_ret);

// The recipients of the log that pass notify_filter, written as text
// paragraphs or as status fields: their count, or -1 on a write error.
int bounce_diagnostic_log(VSTREAM *stream, BOUNCE_INFO *bounce_info, int notify_filter);
int bounce_diagnostic_dsn(VSTREAM *stream, BOUNCE_INFO *bounce_info, int notify_filter);

// Marks the notified recipients done in the queue file: every recipient
// of the log, or the one recipient.
void bounce_delrcpt(BOUNCE_INFO *bounce_info);
void bounce_delrcpt_one(BOUNCE_INFO *bounce_info);
