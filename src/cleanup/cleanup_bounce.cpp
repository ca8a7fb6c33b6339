// cleanup_bounce.cpp - returning a rejected message to its sender: every
// recipient goes into the message's bounce log, the notification service
// sends the notice, and the client is told that all went well.
#include "bounce.h"
#include "cleanup.h"
#include "dsn_mask.h"
#include "dsn_util.h"
#include "mail_proto.h"
#include "msg.h"
#include "msg_stats.h"
#include "nvtable.h"
#include "rec_attr_map.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The status of every failed recipient.
struct bounce_status {
    DSN_SPLIT split;
    const char *status;
    const char *text;
};

void status_text(const CLEANUP_STATE *state, bounce_status *bs) {
    if (state->reason) {
        dsn_split(&bs->split, "5.0.0", state->reason);
        bs->status = bs->split.dsn.data;
        bs->text = bs->split.text;
    } else {
        const CLEANUP_STAT_DETAIL *detail = cleanup_stat_detail(state->errs);
        bs->status = detail->dsn;
        bs->text = detail->text;
    }
}

// The queue file was being written: make it readable from the start.
void rewind_queue_file(CLEANUP_STATE *state) {
    VSTREAM *fp = state->dst;
    if (vstream_ferror(fp) || vstream_feof(fp) || vstream_ftimeout(fp) || vstream_fflush(fp) != 0) {
        vstream_fpurge(fp, VSTREAM_PURGE_BOTH);
        vstream_clearerr(fp);
    }
    if (vstream_fseek(fp, 0, SEEK_SET) < 0)
        msg_fatal("%s: seek %s: %m", state->queue_id, VSTREAM_PATH(fp));
}

// The recipient attributes seen since the last recipient.
struct pending_rcpt {
    std::string orig_rcpt;
    std::string dsn_orcpt;
    int dsn_notify = 0;
    bool has_orig = false;
};

int notify_value(const char *text) {
    if (!alldig(text))
        return 0;
    int mask = atoi(text);
    return dsn_notify_ok(mask) ? mask : 0;
}

// A named attribute that stands for a dedicated record type: that type
// with its value, else 0 (an empty value or a malformed text is skipped
// as well).
int mapped_attr(VSTRING *buf) {
    char *name;
    char *value;
    if (split_nameval(vstring_str(buf), &name, &value) != nullptr || *value == 0)
        return 0;
    int type = rec_attr_map(name);
    if (type != 0)
        memmove(vstring_str(buf), value, strlen(value) + 1);
    return type;
}

// Records every recipient record of the envelope and the extracted
// segment as failed; returns how many there were.
int append_recipients(CLEANUP_STATE *state, const bounce_status *bs) {
    vstring_ptr buf(vstring_alloc(100));
    pending_rcpt pending;
    int count = 0;

    for (;;) {
        off_t offset = vstream_ftell(state->dst);
        int type = rec_get_raw(state->dst, buf.get(), 0, REC_FLAG_NONE);
        if (type <= 0 || type == REC_TYPE_END)
            break;
        if (type == REC_TYPE_PTR) {
            if (rec_goto(state->dst, vstring_str(buf.get())) != 0)
                break;
            continue;
        }
        // The content holds no recipients: go on with the extracted
        // segment, which a copy cut short does not have.
        if (type == REC_TYPE_MESG) {
            if (state->xtra_offset < 0 ||
                vstream_fseek(state->dst, state->xtra_offset, SEEK_SET) < 0)
                break;
            continue;
        }
        if (type == REC_TYPE_ATTR && (type = mapped_attr(buf.get())) == 0)
            continue;
        const char *data = vstring_str(buf.get());
        switch (type) {
        case REC_TYPE_ORCP:
            pending.orig_rcpt = data;
            pending.has_orig = true;
            break;
        case REC_TYPE_DSN_ORCPT:
            pending.dsn_orcpt = data;
            break;
        case REC_TYPE_DSN_NOTIFY:
            pending.dsn_notify = notify_value(data);
            break;
        case REC_TYPE_DONE:
        case REC_TYPE_DRCP:
            pending = pending_rcpt{};
            break;
        case REC_TYPE_RCPT: {
            RECIPIENT rcpt = {};
            rcpt.offset = offset;
            rcpt.dsn_orcpt = pending.dsn_orcpt.c_str();
            rcpt.dsn_notify = pending.dsn_notify;
            rcpt.orig_addr = pending.has_orig ? pending.orig_rcpt.c_str() : data;
            rcpt.address = data;
            cleanup_bounce_append(state, &rcpt, bs->status, bs->text);
            pending = pending_rcpt{};
            count++;
            break;
        }
        default:
            break;
        }
        if (state->errs & CLEANUP_STAT_WRITE)
            break;
    }
    return count;
}

int request_notice(CLEANUP_STATE *state) {
    int dsn_ret =
        state->errs & (CLEANUP_STAT_SIZE | CLEANUP_STAT_CONT) ? DSN_RET_HDRS : state->dsn_ret;
    const char *encoding = nvtable_find(state->attr, MAIL_ATTR_ENCODING);
    const char *dsn_envid = state->dsn_envid ? state->dsn_envid : "";

    if (encoding == nullptr)
        encoding = "";
    if (state->verp_delims && var_verp_bounce_off == 0)
        return bounce_flush_verp(NOTIFY_FLAG_CLEAN, state->queue_name, state->queue_id, encoding,
                                 state->sender, dsn_envid, dsn_ret, state->verp_delims);
    return bounce_flush(NOTIFY_FLAG_CLEAN, state->queue_name, state->queue_id, encoding,
                        state->sender, dsn_envid, dsn_ret);
}

} // namespace

void cleanup_bounce_append(CLEANUP_STATE *state, const RECIPIENT *rcpt, const char *status,
                           const char *text) {
    MSG_STATS stats;
    msg_stats_init(&stats);
    stats.incoming_arrival = {.sec = state->arrival_time.tv_sec,
                              .usec = state->arrival_time.tv_usec};
    DSN dsn = {.status = status,
               .action = "",
               .reason = text,
               .dtype = "",
               .dtext = "",
               .mtype = "",
               .mname = ""};
    if (bounce_append(NOTIFY_FLAG_CLEAN, state->queue_id, &stats, rcpt, "none", &dsn) != 0)
        state->errs = CLEANUP_STAT_WRITE;
}

int cleanup_bounce(CLEANUP_STATE *state) {
    bounce_status bs;

    status_text(state, &bs);
    rewind_queue_file(state);
    if ((state->errs & CLEANUP_STAT_WRITE) == 0 && append_recipients(state, &bs) == 0 &&
        (state->errs & CLEANUP_STAT_WRITE) == 0) {
        RECIPIENT rcpt = {};
        rcpt.address = "unknown";
        rcpt.orig_addr = "";
        rcpt.dsn_orcpt = "";
        cleanup_bounce_append(state, &rcpt, bs.status, bs.text);
    }
    if ((state->errs & CLEANUP_STAT_WRITE) == 0 && request_notice(state) != 0) {
        msg_warn("%s: bounce message failure", state->queue_id);
        state->errs = CLEANUP_STAT_WRITE;
    }
    state->errs &= CLEANUP_STAT_WRITE;
    if (state->errs == 0)
        state->flags |= CLEANUP_FLAG_DISCARD;
    return state->errs;
}
