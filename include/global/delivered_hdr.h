// delivered_hdr.h - the Delivered-To addresses of a queued message, for
// the mail loop test before a message is forwarded.
#pragma once

#include "htable.h"
#include "vstring.h"

#include <sys/types.h>

struct VSTREAM;

// At most this many addresses are remembered per message.
#define DELIVERED_HDR_LIMIT 1000

struct DELIVERED_HDR_INFO {
    int flags;     // FOLD_OPT_* bits (fold_addr.h)
    VSTRING *buf;  // scratch
    HTABLE *table; // the addresses found, folded under flags
};

// Reads the message headers of the queue file fp from offset (the start
// of the message content) and remembers the values of the Delivered-To
// headers, folded under flags, up to DELIVERED_HDR_LIMIT of them; the scan
// ends at the first record that is neither a header line nor a
// continuation line. A failed seek is fatal. The caller frees the result
// with delivered_hdr_free().
DELIVERED_HDR_INFO *delivered_hdr_init(VSTREAM *fp, off_t offset, int flags);

// 1 when address (internal form) was among the remembered ones, else 0.
int delivered_hdr_find(DELIVERED_HDR_INFO *info, const char *address);

void delivered_hdr_free(DELIVERED_HDR_INFO *info);
