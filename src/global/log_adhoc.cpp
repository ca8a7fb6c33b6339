// log_adhoc.cpp - the per-recipient delivery log line.
#include "log_adhoc.h"

#include "format_tv.h"
#include "mail_params.h"
#include "msg.h"
#include "stringops.h"
#include "vstring.h"

#include <cstdint>

namespace {

// An elapsed time, never negative; 32 bits suffice for any queue life.
struct delay {
    int32_t sec = 0;
    int32_t usec = 0;
};

// Seconds and microseconds are subtracted apart, then borrowed or carried until usec lies in
// 0..999999. From 1001.620000 to 1004.000000 gives sec 3 and usec -620000, which becomes 2 and
// 380000.
delay delay_between(const MSG_TIME &later, const MSG_TIME &earlier) {
    delay d{static_cast<int32_t>(later.sec - earlier.sec),
            static_cast<int32_t>(later.usec - earlier.usec)};
    while (d.usec < 0) {
        d.usec += 1000000;
        d.sec -= 1;
    }
    while (d.usec >= 1000000) {
        d.usec -= 1000000;
        d.sec += 1;
    }
    // The sign of sec can be trusted only after the borrow above: from 1000.9 to 1000.1 starts as
    // sec 0, usec -800000 and turns into -1 and 200000. Such a backward clock step counts as no
    // delay.
    if (d.sec < 0)
        d = delay{};
    return d;
}

// The four stages: before the queue manager, in it, connection set-up,
// transmission. Stages that did not happen stay zero.
void stage_delays(const MSG_STATS *stats, const MSG_TIME &now, delay stages[4]) {
    // Each early return charges the time up to now to the last stage reached, so no elapsed time
    // drops out of the stage list.
    if (!msg_time_is_set(stats->active_arrival)) {
        stages[0] = delay_between(now, stats->incoming_arrival);
        return;
    }
    stages[0] = delay_between(stats->active_arrival, stats->incoming_arrival);
    if (!msg_time_is_set(stats->agent_handoff)) {
        stages[1] = delay_between(now, stats->active_arrival);
        return;
    }
    stages[1] = delay_between(stats->agent_handoff, stats->active_arrival);
    if (!msg_time_is_set(stats->conn_setup_done)) {
        // Without a connection, all time since the handoff counts as transmission, and the set-up
        // stage stays zero.
        stages[3] = delay_between(now, stats->agent_handoff);
        return;
    }
    stages[2] = delay_between(stats->conn_setup_done, stats->agent_handoff);
    stages[3] = delay_between(now, stats->conn_setup_done);
}

void append_delay(VSTRING *buf, const delay &d) {
    format_tv(buf, d.sec, d.usec, 2, var_delay_max_res);
}

} // namespace

void log_adhoc(const char *id, const MSG_STATS *stats, const RECIPIENT *recipient,
               const char *relay, const DSN *dsn, const char *status) {
    static VSTRING *buf;

    // The buffer is made on the first call and reused for later lines, as vstring_sprintf below
    // starts it afresh.
    if (buf == nullptr)
        buf = vstring_alloc(100);

    // One end time, held in a copy, serves both the total and the stages, so they measure to the
    // same moment.
    MSG_TIME now = stats->deliver_done;
    if (!msg_time_is_set(now))
        msg_time_now(&now);

    vstring_sprintf(buf, "%s: to=<%s>", id, recipient->address);
    // The original address is left out when it is null, empty or differs from the final one only
    // in case.
    if (recipient->orig_addr != nullptr && *recipient->orig_addr != 0 &&
        fix_strcasecmp(recipient->address, recipient->orig_addr) != 0)
        vstring_sprintf_append(buf, ", orig_to=<%s>", recipient->orig_addr);
    vstring_sprintf_append(buf, ", relay=%s", relay);
    // The count holds earlier uses, so a value of 2 is logged as conn_use=3.
    if (stats->reuse_count > 0)
        vstring_sprintf_append(buf, ", conn_use=%d", stats->reuse_count + 1);

    vstring_strcat(buf, ", delay=");
    append_delay(buf, delay_between(now, stats->incoming_arrival));
    delay stages[4];
    stage_delays(stats, now, stages);
    vstring_strcat(buf, ", delays=");
    for (int i = 0; i < 4; i++) {
        if (i > 0)
            VSTRING_ADDCH(buf, '/');
        append_delay(buf, stages[i]);
    }
    vstring_sprintf_append(buf, ", dsn=%s, status=%s (%s)", dsn->status, status, dsn->reason);
    // The line goes through "%s" because a percent sign in an address or reason must not act as a
    // format.
    msg_info("%s", vstring_str(buf));
}
