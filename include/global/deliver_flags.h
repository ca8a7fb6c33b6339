// deliver_flags.h - the flags of a delivery request, of which the tracing
// bits travel on with every report about a recipient.
#pragma once

#define DELIVER_FLAG_MARK_DONE 0x1     // mark delivered recipients done in the queue file
#define DELIVER_FLAG_STANDARD 0x2      // set by the queue manager on every request
#define DELIVER_FLAG_MTA_VERIFY 0x100  // an address probe of the verify service
#define DELIVER_FLAG_USER_VERIFY 0x200 // address verification asked for by a user
#define DELIVER_FLAG_RECORD 0x400      // deliver, and record every outcome with trace
#define DELIVER_FLAG_CONN_LOAD 0x800   // may take a cached connection
#define DELIVER_FLAG_CONN_STORE 0x1000 // may leave the connection in the cache

// The tracing bits, which the notification clients take.
#define DELIVER_TRACE_FLAGS                                                                        \
    (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY | DELIVER_FLAG_RECORD)
