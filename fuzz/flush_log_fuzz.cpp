// Fuzzes the reader of the fast-flush logs: every id it hands on must be
// a valid queue id, and each one only once while the filter has room.
#include "flush_log.h"
#include "fuzz_support.h"
#include "mail_queue.h"

#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_stream in(data, size);
    std::set<std::string> seen;
    flush_log_read(in.get(), "fuzz", [&seen](const char *queue_id) {
        if (!mail_queue_id_ok(queue_id) || !seen.insert(queue_id).second)
            abort();
    });
    return 0;
}
