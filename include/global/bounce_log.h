// bounce_log.h - reading the per-message bounce, defer and trace logs
// that the notification service keeps, entry by entry.
//
// An entry is a run of non-empty lines ended by an empty line: lines
// "name=value", or the older "<recipient>: reason". Each entry gives one
// recipient and one delivery status; missing fields get defaults.
#pragma once

#include "dsn_buf.h"
#include "rcpt_buf.h"
#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

struct BOUNCE_LOG {
    VSTREAM *fp;         // the open log
    VSTRING *buf;        // line buffer
    char *compat_status; // status of an entry without one
    char *compat_action; // action of an entry without one
};

// Opens the log queue_name/queue_id (mail_queue_open() with flags and
// mode); null and errno when it cannot. Close with bounce_log_close().
BOUNCE_LOG *bounce_log_open(const char *queue_name, const char *queue_id, int flags, mode_t mode);

// Reads the next entry into rcpt and dsn, whose RECIPIENT and DSN views
// are then set, and returns bp; null at the end of the log (an entry
// without its closing empty line is not returned) or on a read error.
// Malformed lines and unknown names are warned about and skipped.
BOUNCE_LOG *bounce_log_read(BOUNCE_LOG *bp, RCPT_BUF *rcpt, DSN_BUF *dsn);

// Closes the log and frees bp: 0, or -1 when closing the stream failed.
int bounce_log_close(BOUNCE_LOG *bp);
