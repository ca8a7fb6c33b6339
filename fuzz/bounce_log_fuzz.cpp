// Fuzzes the reader of the per-message bounce, defer and trace logs. The
// logs hold remote servers' replies and addresses as they arrived; every
// entry read must have its defaults filled in.
#include "bounce_log.h"
#include "fuzz_support.h"

#include <cstdlib>

// The first byte picks the defaults of the defer log (bit 0) or of the
// others; the rest is the log.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    fuzz_stream in(data + 1, size - 1);
    bool defer = data[0] & 1;
    // The reader's own fields; the stream belongs to fuzz_stream.
    char status[] = "4.0.0", other_status[] = "5.0.0";
    char action[] = "delayed", other_action[] = "failed";
    BOUNCE_LOG log = {.fp = in.get(),
                      .buf = vstring_alloc(100),
                      .compat_status = defer ? status : other_status,
                      .compat_action = defer ? action : other_action};
    RCPT_BUF *rcpt = rcpb_create();
    DSN_BUF *dsn = dsb_create();
    while (bounce_log_read(&log, rcpt, dsn) != nullptr)
        if (*rcpt->rcpt.address == 0 || *dsn->dsn.status == 0 || *dsn->dsn.action == 0 ||
            *dsn->dsn.reason == 0)
            abort();
    rcpb_free(rcpt);
    dsb_free(dsn);
    vstring_free(log.buf);
    return 0;
}
