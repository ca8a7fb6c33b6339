// schedd_scan.cpp - scans of the incoming and deferred queues, with
// requests that arrive during a scan kept for the next one.
#include "mail_scan_dir.h"
#include "msg.h"
#include "mymalloc.h"
#include "schedd.h"

namespace {

// Opens the directory and turns the pending flags into those of the running scan. The handle must
// be closed. Clearing nflags consumes the request, so a restart happens only if a new one arrives.
void schedd_scan_start(SCHEDD_SCAN *scan) {
    const char *myname = "schedd_scan_start";
    if (scan->handle)
        msg_panic("%s: %s queue scan in progress", myname, scan->queue);
    if (msg_verbose)
        msg_info("%s: %sstart %s queue scan", myname, scan->nflags & SCHEDD_SCAN_NOW ? "re" : "",
                 scan->queue);
    scan->flags = scan->nflags;
    scan->nflags = 0;
    scan->handle = scan_dir_open(scan->queue);
}

} // namespace

// The memory comes from mymalloc uninitialised, so every field has to be set here.
SCHEDD_SCAN *schedd_scan_create(const char *queue_name) {
    auto *scan = static_cast<SCHEDD_SCAN *>(mymalloc(sizeof(SCHEDD_SCAN)));
    scan->queue = mystrdup(queue_name);
    scan->flags = scan->nflags = 0;
    scan->handle = nullptr;
    return scan;
}

void schedd_scan_request(SCHEDD_SCAN *scan, int flags) {
    if (flags & SCHEDD_REVIVE_ALL)
        schedd_enable_all();
    // These two flags widen the running scan at once for the files still to come, and are also
    // kept for the next scan.
    if (scan->handle)
        scan->flags |= flags & (SCHEDD_SCAN_IGNORE_TIME | SCHEDD_IGNORE_DEFER_TRANSPORTS);
    scan->nflags |= flags;
    if (scan->handle == nullptr && (scan->nflags & SCHEDD_SCAN_NOW)) {
        // Cleared before the start so that the log says "start"; a restart from schedd_scan_next
        // leaves it set and logs "restart".
        scan->nflags &= ~SCHEDD_SCAN_NOW;
        schedd_scan_start(scan);
    }
}

// Returns the next queue id, or null when the directory is exhausted. If a request came in
// meanwhile, the scan is reopened in the same call and its first id returned.
char *schedd_scan_next(SCHEDD_SCAN *scan) {
    char *id = nullptr;
    if (scan->handle) {
        if ((id = mail_scan_dir_next(scan->handle)) == nullptr) {
            scan->handle = scan_dir_close(scan->handle);
            if (msg_verbose && (scan->nflags & SCHEDD_SCAN_NOW) == 0)
                msg_info("done %s queue scan", scan->queue);
        }
    }
    if (scan->handle == nullptr && (scan->nflags & SCHEDD_SCAN_NOW)) {
        schedd_scan_start(scan);
        id = mail_scan_dir_next(scan->handle);
    }
    return id;
}
