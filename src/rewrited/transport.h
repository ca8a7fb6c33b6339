// transport.h - the transport table: per-address and per-domain overrides
// of the transport and next hop that resolving chooses.
//
// Keys are tried in order: the full address (every table), the address
// without its extension, the domain and each parent domain (fixed-string
// tables only), then a cached "*" entry that is looked up again after 30
// seconds of event-loop time, or at once after a lookup error.
#pragma once

#include "maps.h"
#include "vstring.h"

#include <ctime>

struct TRANSPORT_INFO {
    MAPS *transport_path;
    VSTRING *wildcard_channel; // the "*" entry, or both null
    VSTRING *wildcard_nexthop;
    int wildcard_errno; // table error of the last "*" lookup, or 0
    time_t expire;      // when the "*" entry is looked up again
};

// Opens the table list named by maps_name (before the privilege drop);
// the caller frees the handle with transport_free().
TRANSPORT_INFO *transport_pre_init(const char *maps_name, const char *maps_value);
// Reads the parent-domain style and the "*" entry.
void transport_post_init(TRANSPORT_INFO *info);
void transport_free(TRANSPORT_INFO *info);

// Looks addr (internal form, with a domain) up. 1 when an entry applies
// (OUT: transport and/or nexthop updated); 0 otherwise, and then
// info->transport_path->error tells a miss (0) from a failed lookup.
int transport_lookup(TRANSPORT_INFO *info, const char *addr, const char *rcpt_domain,
                     VSTRING *transport, VSTRING *nexthop);
