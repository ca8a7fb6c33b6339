// schedd_move.cpp - moving every file of one queue into another (start-up).
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "msg.h"
#include "schedd.h"
#include "scoped.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <utime.h>

// Walks the source queue and renames each entry with a valid queue ID into the destination queue,
// setting its file times first when asked. An entry that disappears midway costs a warning and the
// scan goes on, while unexpected errors are fatal. Source and destination must differ, or it
// panics.
void schedd_move(const char *src_queue, const char *dst_queue, time_t when) {
    const char *myname = "schedd_move";
    if (strcmp(src_queue, dst_queue) == 0)
        msg_panic("%s: source queue %s is destination", myname, src_queue);
    if (msg_verbose)
        msg_info("start move queue %s -> %s", src_queue, dst_queue);

    vstring_ptr path(vstring_alloc(100));
    SCAN_DIR *scan = scan_dir_open(src_queue);
    while (const char *queue_id = mail_scan_dir_next(scan)) {
        if (!mail_queue_id_ok(queue_id)) {
            msg_warn("%s: ignored: queue %s id %s", myname, src_queue, queue_id);
            continue;
        }
        // A zero or negative time leaves the existing stamps alone. Stamping precedes the rename,
        // so a file arrives already carrying its new times.
        if (when > 0) {
            struct utimbuf tbuf = {when, when};
            const char *file = mail_queue_path(path.get(), src_queue, queue_id);
            if (utime(file, &tbuf) < 0) {
                if (errno != ENOENT)
                    msg_fatal("%s: update %s time stamps: %m", myname, file);
                msg_warn("%s: update %s time stamps: %m", myname, file);
                continue;
            }
        }
        if (mail_queue_rename(queue_id, src_queue, dst_queue) != 0) {
            // Unlike the stamping step, EEXIST is tolerated here as well as ENOENT, so a name
            // clash gives up on this one entry and not the whole move.
            if (errno != ENOENT && errno != EEXIST)
                msg_fatal("%s: rename %s from %s to %s: %m", myname, queue_id, src_queue,
                          dst_queue);
            msg_warn("%s: rename %s from %s to %s: %m", myname, queue_id, src_queue, dst_queue);
            continue;
        }
        if (msg_verbose)
            msg_info("%s: moved %s from %s to %s", myname, queue_id, src_queue, dst_queue);
    }
    scan_dir_close(scan);
    if (msg_verbose)
        msg_info("end move queue %s -> %s", src_queue, dst_queue);
}
