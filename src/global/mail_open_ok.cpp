// mail_open_ok.cpp - may a queue scanner open this file?
#include "mail_open_ok.h"

#include "mail_queue.h"
#include "msg.h"
#include "warn_stat.h"

#include <cerrno>
#include <ctime>

// Extra links of a file that is still being moved are normal for a moment.
#define MAIL_OPEN_LINK_GRACE_SEC 60

// Decides from the names and the file's status whether a scanner may take the file. *path is set
// only after both names pass, and *statp is filled in by the status call, so use neither after
// MAIL_OPEN_NO.
int mail_open_ok(const char *queue_name, const char *queue_id, struct stat *statp,
                 const char **path) {
    if (!mail_queue_name_ok(queue_name)) {
        msg_warn("bad mail queue name: %s", queue_name);
        return MAIL_OPEN_NO;
    }
    if (!mail_queue_id_ok(queue_id))
        return MAIL_OPEN_NO;
    *path = mail_queue_path(nullptr, queue_name, queue_id);
    // A queue file can vanish between listing and this check, so ENOENT is refused without a
    // warning.
    if (warn_lstat(*path, statp) < 0) {
        if (errno != ENOENT)
            msg_warn("%s: %m", *path);
        return MAIL_OPEN_NO;
    }
    if (!S_ISREG(statp->st_mode)) {
        msg_warn("%s: uid %ld: not a regular file", *path, (long)statp->st_uid);
        return MAIL_OPEN_NO;
    }
    // The whole mask must match: a file with only some of the ready bits is refused.
    if ((statp->st_mode & MAIL_QUEUE_STAT_READY) != MAIL_QUEUE_STAT_READY)
        return MAIL_OPEN_NO;
    // Extra links never change the answer. Without verbose logging, a file changed 61 seconds ago
    // gets a warning, one changed 60 seconds ago does not.
    if (statp->st_nlink > 1) {
        if (msg_verbose)
            msg_info("%s: uid %ld: file has %d links", *path, (long)statp->st_uid,
                     (int)statp->st_nlink);
        else if (statp->st_ctime < time(nullptr) - MAIL_OPEN_LINK_GRACE_SEC)
            msg_warn("%s: uid %ld: file has %d links", *path, (long)statp->st_uid,
                     (int)statp->st_nlink);
    }
    return MAIL_OPEN_YES;
}
