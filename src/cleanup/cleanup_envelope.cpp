// cleanup_envelope.cpp - the records before the message content: checked,
// copied or transformed into the queue file, with the facts about the
// message collected in the state.
#include "cleanup.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "rec_attr_map.h"
#include "record.h"
#include "stringops.h"
#include "verp_sender.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Consumes the envelope one record at a time and turns it into queue file records plus facts in
// the shared state. cleanup_envelope reserves the size record and installs
// cleanup_envelope_process as state->action, which stays in place until the message record hands
// over to cleanup_message. A record is first mapped from a named attribute to its own type, then
// checked against the type lists, and then dispatched. Sender and time have to arrive before the
// first recipient-type record. A rejected record sets an error bit in state->errs and is dropped,
// while the action stays unchanged.
constexpr const char *ENVELOPE_TYPES = "MCTcFILSDRO/WVA>K<ion";
// The first record of one of these types runs start_recipients. Each letter also occurs in
// ENVELOPE_TYPES, which is tested first, so a type added here has to be added there too.
constexpr const char *ENVELOPE_RCPT_TYPES = "MDRO/Kon";

void reject(CLEANUP_STATE *state) {
    // Adds to the bits already set and does not stop the caller, which has to return by itself.
    state->errs |= CLEANUP_STAT_BAD;
}

void set_text(char *&member, const char *value) {
    // The old text is freed before the new one is copied, so value must not point into the member
    // being replaced. A null value just clears the member.
    if (member)
        myfree(member);
    member = value ? mystrdup(value) : nullptr;
}

// The recipient group starts: the sender and the time must be known, and
// the service writes the warning time unless the client sent one.
bool start_recipients(CLEANUP_STATE *state) {
    // Null means that no sender record came. An empty string is the null sender of a bounce and
    // passes.
    if (state->sender == nullptr) {
        msg_warn("%s: message rejected: missing sender envelope record", state->queue_id);
        reject(state);
        return false;
    }
    if (state->arrival_time.tv_sec == 0) {
        msg_warn("%s: message rejected: missing time envelope record", state->queue_id);
        reject(state);
        return false;
    }
    // The time is absolute: arrival at 1000 with a delay of 14400 seconds gives 15400. The null
    // sender gets no warning record, and its flag stays clear, so a later record from the client
    // is still copied.
    if ((state->flags & CLEANUP_FLAG_WARN_SEEN) == 0 && *state->sender && var_delay_warn_time > 0) {
        cleanup_out_format(state, REC_TYPE_WARN, "%15ld",
                           (long)state->arrival_time.tv_sec + var_delay_warn_time);
        state->flags |= CLEANUP_FLAG_WARN_SEEN;
    }
    // Set after both checks have passed. After a failure the flag stays clear, so the next
    // recipient-type record is checked again.
    state->flags |= CLEANUP_FLAG_INRCPT;
    return true;
}

void clear_pending(CLEANUP_STATE *state) {
    // These values describe one recipient. Left in place, they would be applied to the next one.
    set_text(state->orig_rcpt, nullptr);
    set_text(state->dsn_orcpt, nullptr);
    state->dsn_notify = 0;
}

void envelope_time(CLEANUP_STATE *state, const char *buf, ssize_t len) {
    // Zero stands for "no time yet", so the first time record wins and later ones are not copied.
    if (state->arrival_time.tv_sec == 0) {
        char *end;
        state->arrival_time.tv_sec = strtol(buf, &end, 10);
        // With "1000 250" the first strtol stops at the space, this loop skips to the 2, and 250
        // becomes the microseconds. With "1000" alone tv_usec is left as it was.
        while (*end && !ascii_isdigit(*end))
            ++end;
        if (*end)
            state->arrival_time.tv_usec = strtol(end, nullptr, 10);
        cleanup_out(state, REC_TYPE_TIME, buf, len);
    }
    // Written for repeated time records too, as it carries the service's own clock and not the
    // client's value.
    cleanup_out_format(state, REC_TYPE_ATTR, "%s=%ld", "create_time", (long)time(nullptr));
}

void envelope_sender(CLEANUP_STATE *state, const char *buf) {
    if (state->sender != nullptr) {
        msg_warn("%s: message rejected: multiple envelope sender records", state->queue_id);
        reject(state);
        return;
    }
    bool milters = cleanup_milters_active(state);
    // The offset has to be taken before cleanup_addr_sender writes, the target after the record
    // and its padding, so that the two enclose the sender.
    if (milters)
        state->sender_pt_offset = cleanup_ftell(state);
    cleanup_addr_sender(state, buf);
    if (milters && CLEANUP_OUT_OK(state)) {
        // Measured on the stored sender, not on buf. A sender of 4 characters gets 11 of padding,
        // one of 15 or more gets none.
        ssize_t len = (ssize_t)strlen(state->sender);
        if (len < 15)
            cleanup_out_padding(state, REC_TYPE_PTR, 15 - len);
        state->sender_pt_target = cleanup_ftell(state);
    }
    // The filters are shown the sender as stored by cleanup_addr_sender, so this has to follow
    // that call.
    if (cleanup_milter_own(state) && cleanup_milter_may_act(state))
        cleanup_milter_emul_mail(state, cleanup_milters, state->sender);
}

bool dsn_envid_ok(const char *value) {
    // Accepts the printable ASCII range without the space: "a b" fails at 0x20. An empty text
    // passes and is stored as a non-null string, so it still counts as the one permitted ID.
    for (const unsigned char *cp = (const unsigned char *)value; *cp; ++cp)
        if (*cp < 0x21 || *cp > 0x7e)
            return false;
    return true;
}

void envelope_attr(CLEANUP_STATE *state, const char *buf, ssize_t len, const char *name,
                   const char *value) {
    // The limit applies to new names. With 100 names in the table and a limit of 100, another name
    // is rejected, but a new value for a known name goes through.
    if (nvtable_find(state->attr, name) == nullptr &&
        (int)state->attr->used >= var_qattr_count_limit) {
        msg_warn("%s: message rejected: attribute count exceeds limit %d", state->queue_id,
                 var_qattr_count_limit);
        reject(state);
        return;
    }
    // Validated before the table update, so a rejected context is neither stored nor copied. The
    // member points to string literals and must not be freed.
    if (strcmp(name, "rewrite_context") == 0) {
        if (strcmp(value, "local") == 0) {
            state->hdr_rewrite_context = "local";
        } else if (strcmp(value, "remote") == 0) {
            // Without a configured remote domain the context becomes null.
            state->hdr_rewrite_context = *var_remote_rwr_domain ? "remote" : nullptr;
        } else {
            msg_warn("%s: message rejected: bad rewriting context: %.100s", state->queue_id, value);
            reject(state);
            return;
        }
    }
    // The table keeps the last value of a repeated name, while the queue file receives every
    // accepted occurrence.
    nvtable_update(state->attr, name, value);
    cleanup_out(state, REC_TYPE_ATTR, buf, len);
}

// The record as the client sent it, before a named attribute was mapped.
struct RECEIVED {
    int type;
    // Borrowed from state->attr_buf, which the next record overwrites.
    const VSTRING *data;
};

void write_received(CLEANUP_STATE *state, const RECEIVED &received) {
    // Keeps the client's form: an ID sent as a named attribute is stored as that attribute, not as
    // the record type it was mapped to.
    cleanup_out(state, received.type, vstring_str(received.data),
                (ssize_t)VSTRING_LEN(received.data));
}

void envelope_other(CLEANUP_STATE *state, int type, const char *buf, ssize_t len,
                    const char *attr_name, const char *attr_value, const RECEIVED &received) {
    // Bit 0 notes that other records are mixed in with the recipients. The notify bits are shifted
    // up by one and leave it free; cleanup_final writes the sum of it to the size record.
    if (state->flags & CLEANUP_FLAG_INRCPT)
        state->schedd_opts |= 0x01;
    switch (type) {
    // The client's size is dropped because the service writes its own size record.
    case REC_TYPE_SIZE:
    case REC_TYPE_CTIME:
        return;
    case REC_TYPE_TIME:
        envelope_time(state, buf, len);
        return;
    case REC_TYPE_FULL:
        if (state->fullname == nullptr) {
            set_text(state->fullname, buf);
            cleanup_out(state, type, buf, len);
        }
        return;
    case REC_TYPE_FROM:
        envelope_sender(state, buf);
        return;
    case REC_TYPE_DSN_ENVID:
        if (state->dsn_envid) {
            msg_warn("%s: message rejected: multiple DSN envelope ID records", state->queue_id);
            reject(state);
        } else if (!dsn_envid_ok(buf)) {
            msg_warn("%s: message rejected: bad DSN envelope ID record", state->queue_id);
            reject(state);
        } else {
            set_text(state->dsn_envid, buf);
            write_received(state, received);
        }
        return;
    case REC_TYPE_DSN_RET:
        // Zero means that none was seen, which works because the accepted values are 1 and 2. The
        // comparison is on text, so "01" is rejected.
        if (state->dsn_ret) {
            msg_warn("%s: message rejected: multiple DSN RET records", state->queue_id);
            reject(state);
        } else if (!alldig(buf) || (strcmp(buf, "1") != 0 && strcmp(buf, "2") != 0)) {
            msg_warn("%s: message rejected: bad DSN RET record <%.200s>", state->queue_id, buf);
            reject(state);
        } else {
            state->dsn_ret = atoi(buf);
            write_received(state, received);
        }
        return;
    case REC_TYPE_WARN:
        // Shares its flag with start_recipients: whichever warning time is written first stays the
        // only one.
        if ((state->flags & CLEANUP_FLAG_WARN_SEEN) == 0) {
            state->flags |= CLEANUP_FLAG_WARN_SEEN;
            cleanup_out(state, type, buf, len);
        }
        return;
    case REC_TYPE_VERP:
        if (state->verp_delims == nullptr) {
            const char *why;
            // The sender record has to come first, as a missing sender is treated like the null
            // sender. A refused request leaves verp_delims null, so a later valid one can still be
            // taken.
            if (state->sender == nullptr || *state->sender == 0) {
                msg_warn("%s: ignoring VERP request for null sender", state->queue_id);
            } else if ((why = verp_delims_verify(buf)) != nullptr) {
                msg_warn("%s: ignoring bad VERP request: \"%.100s\"", state->queue_id, buf);
            } else {
                set_text(state->verp_delims, buf);
                cleanup_out(state, type, buf, len);
            }
        }
        return;
    case REC_TYPE_ATTR:
        envelope_attr(state, buf, len, attr_name, attr_value);
        return;
    default:
        cleanup_out(state, type, buf, len);
        return;
    }
}

void cleanup_envelope_process(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    if (msg_verbose)
        msg_info("initial envelope %c %.*s", type, (int)len, buf);

    // Flags and the filter count return before the type check, so they need no entry in
    // ENVELOPE_TYPES and do not start the recipient group.
    if (type == REC_TYPE_FLGS) {
        cleanup_extra_flags(state, buf);
        return;
    }
    if (type == REC_TYPE_MILT_COUNT) {
        if (!alldig(buf)) {
            msg_warn("%s: message rejected: bad filter count record <%.100s>", state->queue_id,
                     buf);
            reject(state);
            return;
        }
        cleanup_milter_receive(state, atoi(buf));
        return;
    }

    // Named attributes with a record type of their own become that type.
    char *attr_name = nullptr;
    char *attr_value = nullptr;
    // Copied before cleanup_split_attr moves buf and len to the value, since write_received needs
    // the whole record.
    const RECEIVED received{type, vstring_strncpy(state->attr_buf, buf, len)};
    if (type == REC_TYPE_ATTR &&
        (type = cleanup_split_attr(state, &buf, &len, &attr_name, &attr_value)) == 0)
        return;

    // Tested after the mapping, so a named attribute is judged by the type it stands for.
    if (strchr(ENVELOPE_TYPES, type) == nullptr) {
        msg_warn("%s: message rejected: unexpected record type %d in envelope", state->queue_id,
                 type);
        reject(state);
        return;
    }
    if ((state->flags & CLEANUP_FLAG_INRCPT) == 0 && strchr(ENVELOPE_RCPT_TYPES, type) != nullptr &&
        !start_recipients(state))
        return;

    switch (type) {
    case REC_TYPE_RCPT:
        // Without an explicit original recipient, the address as received takes its place, before
        // any rewriting.
        if (state->orig_rcpt == nullptr)
            set_text(state->orig_rcpt, buf);
        cleanup_addr_recipient(state, buf);
        if (cleanup_milter_own(state) && cleanup_milter_may_act(state))
            cleanup_milter_emul_rcpt(state, cleanup_milters, state->recip);
        // Has to come last, after the recipient has been handled with its pending values.
        clear_pending(state);
        return;
    case REC_TYPE_DONE:
    case REC_TYPE_DRCP:
        clear_pending(state);
        return;
    case REC_TYPE_MESG:
        // Later records go to the content handler. The message record itself is not written here.
        state->action = cleanup_message;
        if ((state->flags & CLEANUP_FLAG_INRCPT) && cleanup_milters_active(state))
            cleanup_out_pointer(state, &state->append_rcpt_pt_offset,
                                &state->append_rcpt_pt_target);
        // cleanup_extracted.cpp uses the same flag. If it stayed set, the filter, redirect and
        // encoding records and the meta append point would be left out there.
        state->flags &= ~CLEANUP_FLAG_INRCPT;
        return;
    default:
        if (cleanup_pending_record(state, type, buf, "DSN"))
            return;
        envelope_other(state, type, buf, len, attr_name, attr_value, received);
        return;
    }
}

} // namespace

// The records of the pending recipient: original recipient, DSN original
// recipient, DSN notify bits. False for any other type.
bool cleanup_pending_record(CLEANUP_STATE *state, int type, const char *buf, const char *word) {
    switch (type) {
    case REC_TYPE_ORCP:
        // A second value replaces the first after the warning.
        if (state->orig_rcpt) {
            msg_warn("%s: ignoring out-of-order original recipient record <%.200s>",
                     state->queue_id, buf);
        }
        set_text(state->orig_rcpt, buf);
        return true;
    case REC_TYPE_DSN_ORCPT:
        if (state->dsn_orcpt) {
            msg_warn("%s: ignoring out-of-order DSN original recipient record <%.200s>",
                     state->queue_id, buf);
        }
        set_text(state->dsn_orcpt, buf);
        return true;
    case REC_TYPE_DSN_NOTIFY: {
        // The earlier value is dropped even if the new one proves malformed, which leaves 0.
        if (state->dsn_notify) {
            msg_warn("%s: ignoring out-of-order DSN notify record <%d>", state->queue_id,
                     state->dsn_notify);
            state->dsn_notify = 0;
        }
        int value = alldig(buf) ? atoi(buf) : 0;
        // Accepts 1 alone or a combination of 2, 4 and 8. "6" passes because 6 & ~14 is 0; "3"
        // fails because bit 0 is left over; "16" fails as out of range.
        bool ok = *buf && strlen(buf) < 4 && value != 0 && (value == 1 || (value & ~14) == 0);
        if (ok) {
            state->dsn_notify = value;
            // Collected over the whole message and not undone by clear_pending: 6 adds 12.
            state->schedd_opts |= value << 1;
        } else {
            msg_warn("%s: ignoring malformed %s notify record <%.200s>", state->queue_id, word,
                     buf);
        }
        return true;
    }
    default:
        return false;
    }
}

int cleanup_split_attr(CLEANUP_STATE *state, const char **buf, ssize_t *len, char **name,
                       char **value) {
    // Splitting cuts the text in place, so it works on a copy. The returned name and value point
    // into state->temp1 and last until that buffer is reused.
    vstring_strncpy(state->temp1, *buf, *len);
    if (const char *err = split_nameval(vstring_str(state->temp1), name, value)) {
        msg_warn("%s: message rejected: malformed attribute: %s: %.100s", state->queue_id, err,
                 *buf);
        reject(state);
        return 0;
    }
    // Unlike a malformed attribute, an empty value is skipped without rejecting the message.
    if (**value == 0) {
        msg_warn("%s: spurious null attribute value for \"%s\" -- ignored", state->queue_id, *name);
        return 0;
    }
    int mapped = rec_attr_map(*name);
    // An unmapped attribute keeps buf at the full "name=value" text. For a mapped one, buf and len
    // move to the value alone.
    if (mapped == 0)
        return REC_TYPE_ATTR;
    *buf = *value;
    *len = (ssize_t)strlen(*value);
    return mapped;
}

void cleanup_extra_flags(CLEANUP_STATE *state, const char *buf) {
    int extra = atoi(buf);

    // All or nothing: one bit outside the mask discards the whole record. Accepted bits are added,
    // so a client cannot clear a flag this way.
    if ((extra & ~CLEANUP_FLAG_MASK_EXTRA) != 0 || !alldig(buf))
        msg_warn("%s: ignoring bad extra flags: 0x%x", state->queue_id, extra);
    else
        state->flags |= extra;
}

void cleanup_envelope(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    // Placeholder of five fields, 79 characters with the spaces. It has to be the first record,
    // because cleanup_final seeks to offset 0 and overwrites it in the same format.
    cleanup_out_format(state, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld", 0L, 0L, 0L, 0L, 0L);
    // Set before the first record is processed, as that record may itself switch the action to
    // cleanup_message.
    state->action = cleanup_envelope_process;
    cleanup_envelope_process(state, type, buf, len);
}
