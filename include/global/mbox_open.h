// mbox_open.h - open and lock a mailbox file for delivery.
//
// Locks are taken in a fixed order: the lock file, then the file is
// opened, then the kernel locks. Every failure releases what was taken
// and leaves a status and reason in the caller's status buffer.
#pragma once

#include "dsn_buf.h"
#include "mbox_conf.h"

#include <sys/stat.h>
#include <sys/types.h>

struct VSTREAM;

// An open mailbox.
struct MBOX {
    char *path;  // own copy
    VSTREAM *fp; // the open mailbox; closed by the caller (normally by mail_copy)
    int locked;  // MBOX_STYLE_* bits held
};

// Opens path with safe_open() (flags and mode as there, non-blocking so
// that a FIFO or device cannot hang; close-on-exec) and locks it as
// lock_style asks. The lock file is taken only when the path is missing or
// a regular file, kernel locks only on a regular file. st (or null)
// receives the file status; chown_uid and chown_gid become the owner of a
// new file, -1 meaning none for either. A regular file whose link count is
// not 1 after opening is refused. Returns a handle that mbox_release()
// frees, or null with a status (def_dsn unless the error calls for another,
// see mbox_dsn()) and reason in why.
MBOX *mbox_open(const char *path, int flags, mode_t mode, struct stat *st, uid_t chown_uid,
                gid_t chown_gid, int lock_style, const char *def_dsn, DSN_BUF *why);

// Removes the lock file when one is held and frees mp; the stream is left
// to the caller.
void mbox_release(MBOX *mp);

// The status for a failed mailbox operation with errno err: "4.2.0" (busy)
// for EAGAIN and ESTALE, "4.3.0" for ENOSPC, "5.2.2" (mailbox full) for
// EDQUOT and EFBIG, def_dsn for anything else.
const char *mbox_dsn(int err, const char *def_dsn);
