// flush_log.cpp - reading one fast-flush log.
#include "flush_log.h"

#include "mail_queue.h"
#include "msg.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <string>
#include <unordered_set>

// Reads queue ids one line at a time and passes each accepted id on at once. The pointer given to
// handle points into the line buffer, which the next read overwrites, so a callback that keeps the
// id must copy it.
int flush_log_read(VSTREAM *fp, const char *path,
                   const std::function<void(const char *queue_id)> &handle) {
    vstring_ptr line(vstring_alloc(100));
    std::unordered_set<std::string> seen;
    int count = 0;

    while (vstring_get_nonl(line.get(), fp) != VSTREAM_EOF) {
        count++;
        const char *queue_id = vstring_str(line.get());
        if (!mail_queue_id_ok(queue_id)) {
            msg_warn("bad queue id \"%.30s...\" in fast flush logfile %s", queue_id, path);
            continue;
        }
        // Once the filter is full, later ids are handled unchecked.
        if (seen.size() < FLUSH_DUP_FILTER_SIZE && !seen.insert(queue_id).second)
            continue;
        // An empty line also counts, but fails the id check and never gets here.
        handle(queue_id);
    }
    return count;
}
