// verify.h - recording the outcome of an address probe with the address
// verification service.
#pragma once

#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// Stores addr_status (ADDR_STATUS_*, verify_clnt.h) and the reason under
// the recipient's original address, and under its current address when
// that differs in more than case, then logs the line with the action as
// its word: 0, or -1 with a warning when the service failed. With
// address_verify_negative_cache off, a status other than deliverable is
// only logged ("undeliverable-but-not-cached"), and 0.
int verify_append(const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt, const char *relay,
                  const DSN *dsn, int addr_status);
