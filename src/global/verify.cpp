// verify.cpp - recording the outcome of an address probe.
#include "verify.h"

#include "log_adhoc.h"
#include "mail_params.h"
#include "notify_clnt_private.h"
#include "stringops.h"
#include "verify_clnt.h"

// Stores a probe's outcome with the verify service and logs it once that has worked; a failed
// update gives -1. With var_verify_neg_cache at zero, outcomes other than deliverable are only
// logged.
int verify_append(const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt, const char *relay,
                  const DSN *dsn, int addr_status) {
    if (var_verify_neg_cache == 0 && addr_status != ADDR_STATUS_DELIVERABLE) {
        log_adhoc(id, stats, rcpt, relay, dsn, "undeliverable-but-not-cached");
        return 0;
    }
    // The original address goes first; a differing final address gets its own update only if this
    // one succeeds.
    int status = verify_clnt_update(rcpt->orig_addr, addr_status, dsn->reason);
    if (status == VERIFY_STATUS_OK && fix_strcasecmp(rcpt->address, rcpt->orig_addr) != 0)
        status = verify_clnt_update(rcpt->address, addr_status, dsn->reason);
    if (status != VERIFY_STATUS_OK) {
        notify_service_failure(id, var_verify_service);
        return -1;
    }
    log_adhoc(id, stats, rcpt, relay, dsn, dsn->action);
    return 0;
}
