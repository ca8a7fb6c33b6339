// schedd_active.cpp - admission of one queue file into "active" and the
// moves out of it.
#include "mail_open_ok.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "schedd.h"
#include "scoped.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utime.h>

// Brings a queue file into the active queue as a message in memory, and moves files out again.
// schedd_active_feed renames the file before loading it, so a failed load must also move it on: to
// corrupt, or back to incoming with a delay. The modification time acts as the schedule:
// schedd_active_defer sets it ahead, and a scan skips the file until then unless told to ignore
// time.
#define SCHEDD_LOCKED_DELAY 60

// Returns 1 once a message was loaded, even if it finished at once, and 0 when the file was
// skipped or moved on.
int schedd_active_feed(SCHEDD_SCAN *scan, const char *queue_id) {
    const char *myname = "schedd_active_feed";
    if (strcmp(scan->queue, MAIL_QUEUE_ACTIVE) == 0)
        msg_panic("%s: bad queue %s", myname, scan->queue);
    if (msg_verbose)
        msg_info("%s: queue %s", myname, scan->queue);

    struct stat st;
    const char *path;
    if (mail_open_ok(scan->queue, queue_id, &st, &path) != MAIL_OPEN_YES)
        return 0;

    time_t now = time(nullptr);
    // One second of slack: at 100 a file stamped 101 goes in and one stamped 102 waits.
    if ((scan->flags & SCHEDD_SCAN_IGNORE_TIME) == 0 && st.st_mtime > now + 1) {
        if (msg_verbose)
            msg_info("%s: skip %s (%ld seconds)", myname, queue_id,
                     static_cast<long>(st.st_mtime - now));
        return 0;
    }

    if (mail_queue_rename(queue_id, scan->queue, MAIL_QUEUE_ACTIVE) != 0) {
        if (errno != ENOENT && errno != EEXIST)
            msg_fatal("%s: %s: rename from %s to %s: %m", queue_id, myname, scan->queue,
                      MAIL_QUEUE_ACTIVE);
        msg_warn("%s: %s: rename from %s to %s: %m", queue_id, myname, scan->queue,
                 MAIL_QUEUE_ACTIVE);
        return 0;
    }

    // The flush service marks a file with group read to have its
    // destinations revived.
    int qflags = scan->flags;
    mode_t mode = 0;
    if (st.st_mode & S_IRGRP) {
        qflags |= SCHEDD_REVIVE_PER_MESSAGE | SCHEDD_IGNORE_DEFER_TRANSPORTS;
        // Drops the mark and the file type bits, so 0100740 becomes 0700.
        mode = st.st_mode & ~S_IRGRP & 07777;
    }

    SCHEDD_MESSAGE *message = schedd_message_alloc(MAIL_QUEUE_ACTIVE, queue_id, qflags, mode);
    if (message == nullptr) {
        schedd_active_corrupt(queue_id);
        return 0;
    }
    // These are marker values, not messages, so they must be ruled out before message is
    // dereferenced.
    if (message == SCHEDD_MESSAGE_LOCKED || message == SCHEDD_MESSAGE_RETRY) {
        schedd_active_defer(MAIL_QUEUE_ACTIVE, queue_id, MAIL_QUEUE_INCOMING, SCHEDD_LOCKED_DELAY);
        return 0;
    }
    // With no delivery entry outstanding, nothing would later start the completion chain. It may
    // free the message, which must not be used afterwards.
    if (message->refcount == 0)
        schedd_active_done(message);
    return 1;
}

// Only the file moves; a caller holding a message frees it itself.
void schedd_active_corrupt(const char *queue_id) {
    const char *myname = "schedd_active_corrupt";
    if (mail_queue_rename(queue_id, MAIL_QUEUE_ACTIVE, MAIL_QUEUE_CORRUPT) != 0) {
        if (errno != ENOENT && errno != EEXIST)
            msg_fatal("%s: save corrupt file queue %s id %s: %m", myname, MAIL_QUEUE_ACTIVE,
                      queue_id);
    } else {
        msg_warn("saving corrupt file \"%s\" from queue \"%s\" to queue \"%s\"", queue_id,
                 MAIL_QUEUE_ACTIVE, MAIL_QUEUE_CORRUPT);
    }
}

void schedd_active_defer(const char *queue_name, const char *queue_id, const char *dest_queue,
                         int delay) {
    const char *myname = "schedd_active_defer";
    vstring_ptr buf(vstring_alloc(100));
    const char *path = mail_queue_path(buf.get(), queue_name, queue_id);
    if (msg_verbose)
        msg_info("wakeup %s after %ld secs", queue_id, static_cast<long>(delay));
    time_t when = time(nullptr) + delay;
    struct utimbuf tbuf = {when, when};
    // Stamped before the rename, so that the file does not appear in the destination queue with
    // its old time and look due at once.
    if (utime(path, &tbuf) < 0) {
        if (errno != ENOENT)
            msg_fatal("%s: update %s time stamps: %m", myname, path);
        msg_warn("%s: update %s time stamps: %m", myname, path);
    }
    if (mail_queue_rename(queue_id, queue_name, dest_queue) != 0) {
        if (errno != ENOENT && errno != EEXIST)
            msg_fatal("%s: rename %s from %s to %s: %m", myname, queue_id, queue_name, dest_queue);
        msg_warn("%s: rename %s from %s to %s: %m", myname, queue_id, queue_name, dest_queue);
    }
}
