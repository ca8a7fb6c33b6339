// maildir_copy.h - write one message into a maildir: a unique file in
// tmp/, hard-linked into new/ under a name made unique by device and
// inode, then the temporary name removed.
#pragma once

#include "dsn_buf.h"

struct VSTREAM;

// Copies the message content of the queue file src (positioned at its
// start) with mail_copy() and flags (MAIL_COPY_TO_FILE is added) into the
// maildir path (ending in "/"), with the current effective ids. tmp/ is
// created with its missing parents when the temporary file cannot be made
// for want of it, cur/ and new/ when the link fails for want of new/; the
// new name's directory is synchronised before success. Names:
// tmp/"%lu.P%d.%s" (seconds, process id, host) and
// new/"%lu.V%lxI%lxM%lu.%s" (seconds, device, inode, microseconds, host).
// Returns MAIL_COPY_* bits, 0 on success. A failure to create either name
// leaves a status (def_dsn unless mbox_dsn() picks another) and the reason
// "create maildir file %s: %m" in why. OUT: *errp the errno of the
// failure (0 on success).
int maildir_copy(const char *path, const char *host, VSTREAM *src, const char *sender,
                 const char *orig_rcpt, const char *delivered, int flags, const char *def_dsn,
                 DSN_BUF *why, int *errp);
