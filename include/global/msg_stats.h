// msg_stats.h - the timing statistics of one message and delivery, and
// their attribute-list form.
//
// The record travels between processes of one host as its own bytes, so
// its layout is fixed: 88 bytes, host byte order, no platform time type.
#pragma once

#include "attr.h"

#include <cstddef>
#include <cstdint>

// A time of day, or zero when not set. Only seconds > 0 count as set.
struct MSG_TIME {
    int64_t sec;
    int64_t usec;
};

struct MSG_STATS {
    MSG_TIME incoming_arrival; // the message entered the queue
    MSG_TIME active_arrival;   // the queue manager moved it to the active queue
    MSG_TIME agent_handoff;    // the delivery agent received the request
    MSG_TIME conn_setup_done;  // the agent's connection was set up, or zero
    MSG_TIME deliver_done;     // the attempt for the recipient ended, or zero
    int32_t reuse_count;       // earlier uses of the agent's connection
    int32_t pad;               // always 0
};

#define MSG_STATS_SIZE 88
static_assert(sizeof(MSG_STATS) == MSG_STATS_SIZE, "MSG_STATS must be 88 bytes");
static_assert(offsetof(MSG_STATS, reuse_count) == 80, "MSG_STATS layout");

// The attribute name of the statistics.
#define MAIL_ATTR_TIME "time"

// Zeroes every field; returns stats.
MSG_STATS *msg_stats_init(MSG_STATS *stats);

// Sets when to the current time of day; returns when.
MSG_TIME *msg_time_now(MSG_TIME *when);

// True when the time is set (seconds > 0).
inline bool msg_time_is_set(const MSG_TIME &when) {
    return when.sec > 0;
}

// ATTR_PRINT_SLAVE_FN: writes the "time" attribute (the 88 bytes of the
// MSG_STATS at ptr) as part of a longer list. The print function's result.
int msg_stats_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags, const void *ptr);

// ATTR_SCAN_SLAVE_FN: reads the "time" attribute into the MSG_STATS at
// ptr. 1 when exactly 88 bytes arrived; -1 with a warning and the record
// unchanged for another length; else the scan function's result.
int msg_stats_scan(ATTR_SCAN_MASTER_FN scan_fn, VSTREAM *stream, int flags, void *ptr);
