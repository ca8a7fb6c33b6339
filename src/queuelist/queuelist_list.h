// queuelist_list.h - the plain-text listing of the mail queue: one entry
// per complete queue file of the maildrop, active, incoming, deferred and
// hold queues (in that order), with its size, arrival time, sender and
// recipients, and the reasons why delivery was deferred.
//
// The queue directory is the current directory. The listing is no
// snapshot: a file that moves between queues during the scan may be
// listed twice or not at all.
#pragma once

#include "been_here.h"
#include "bounce_log.h"
#include "dsn_buf.h"
#include "rcpt_buf.h"
#include "vstream.h"

#include <ctime>
#include <sys/types.h>

// Parameters, set by the program (or a test) before the first listing.
extern int var_dup_filter_limit; // defer-log addresses remembered per message
extern char *var_empty_addr;     // shown for the null address

// Called between the check of a queue file and its opening; null outside
// the tests, which remove a file there.
extern void (*queuelist_checked_hook)(const char *queue_name, const char *queue_id);

// Writes the whole listing to client, flushing after each message, and
// stops early when the client is gone. Words left in argv are fatal. An
// open error other than a vanished file is fatal.
void queuelist_service(VSTREAM *client, char *service, char **argv);

// Writes the entry of one open queue file: the message line, the defer
// log's reasons and recipients, then the queue file's own recipients that
// the defer log did not name. size_bytes and mtime are the file's, used
// when the file has no size record or no arrival time.
void queuelist_report(VSTREAM *client, const char *queue_name, const char *queue_id, VSTREAM *qfile,
                      off_t size_bytes, time_t mtime);

// Writes the entries of a defer log: a reason line whenever the reason
// changes, then the recipient, which is remembered in dups. rcpt and dsn
// are work buffers.
void queuelist_reasons(VSTREAM *client, BOUNCE_LOG *bp, RCPT_BUF *rcpt, DSN_BUF *dsn,
                       BH_TABLE *dups);
