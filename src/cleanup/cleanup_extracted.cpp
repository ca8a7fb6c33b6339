// cleanup_extracted.cpp - the records after the message content, and the
// final rewrite of the size record.
#include "cleanup.h"
#include "msg.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "record.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstring>
#include <initializer_list>

namespace {

// Handles the records that follow the content and completes the queue file. cleanup_extracted
// writes the segment marker and makes cleanup_extracted_process the action for what follows. The
// first recipient-type record triggers the records that content processing found, and the end
// record adds the automatic copy and closes the envelope. cleanup_final runs after that, since it
// needs the final offsets and counts for the size record at the start of the file.
constexpr const char *EXTRACTED_TYPES = "EDRO/PreAFIL>Kon";
constexpr const char *EXTRACTED_RCPT_TYPES = "EDRO/Kon";

void reject(CLEANUP_STATE *state) {
    state->errs |= CLEANUP_STAT_BAD;
}

void clear_pending(CLEANUP_STATE *state) {
    // The pointers are nulled after the free, so repeated calls do no harm and the next recipient
    // starts without leftovers.
    for (char **text : {&state->orig_rcpt, &state->dsn_orcpt})
        if (*text) {
            myfree(*text);
            *text = nullptr;
        }
    state->dsn_notify = 0;
}

// Before the first recipient group (or the end): the content filter,
// redirect and encoding that content processing found, then the meta
// append point.
void start_recipients(CLEANUP_STATE *state) {
    if (state->filter)
        cleanup_out_string(state, REC_TYPE_FILT, state->filter);
    if (state->redirect)
        cleanup_out_string(state, REC_TYPE_RDR, state->redirect);
    if (const char *encoding = nvtable_find(state->attr, "encoding"))
        cleanup_out_format(state, REC_TYPE_ATTR, "%s=%s", "encoding", encoding);
    // Makes this run once per segment. The append point is written after the records above and
    // ahead of the recipient that triggered the call.
    state->flags |= CLEANUP_FLAG_INRCPT;
    if (cleanup_milters_active(state))
        cleanup_out_pointer(state, &state->append_meta_pt_offset, &state->append_meta_pt_target);
}

void cleanup_extracted_finish(CLEANUP_STATE *state) {
    // Needs a recipient handled earlier, as state->recip is null until then. The copy has to
    // precede the end record, which closes the envelope.
    if ((state->flags & CLEANUP_FLAG_BCC_OK) && state->recip != nullptr && *var_always_bcc)
        cleanup_addr_bcc_dsn(state, var_always_bcc, nullptr, 1);
    cleanup_out(state, REC_TYPE_END, "", 0);
}

void cleanup_extracted_process(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    if (msg_verbose)
        msg_info("extracted envelope %c %.*s", type, (int)len, buf);

    if (type == REC_TYPE_FLGS) {
        cleanup_extra_flags(state, buf);
        return;
    }
    // Looks at the type as received; named attributes are mapped to their own type afterwards.
    if (strchr(EXTRACTED_TYPES, type) == nullptr) {
        msg_warn("%s: message rejected: unexpected record type %d in extracted envelope",
                 state->queue_id, type);
        reject(state);
        return;
    }
    char *name;
    char *value;
    if (type == REC_TYPE_ATTR && (type = cleanup_split_attr(state, &buf, &len, &name, &value)) == 0)
        return;
    if ((state->flags & CLEANUP_FLAG_INRCPT) == 0 && strchr(EXTRACTED_RCPT_TYPES, type) != nullptr)
        start_recipients(state);

    switch (type) {
    case REC_TYPE_DONE:
    case REC_TYPE_DRCP:
        clear_pending(state);
        return;
    case REC_TYPE_END:
        state->flags &= ~CLEANUP_FLAG_INRCPT;
        // Tells the rest of the service that the client sent a complete envelope.
        state->flags |= CLEANUP_FLAG_END_SEEN;
        cleanup_extracted_finish(state);
        return;
    case REC_TYPE_RCPT:
        // start_recipients does not check the sender here, unlike its namesake for the initial
        // envelope, so the recipient does.
        if (state->sender == nullptr) {
            msg_warn("%s: message rejected: envelope recipient precedes sender", state->queue_id);
            reject(state);
            return;
        }
        if (state->orig_rcpt == nullptr)
            state->orig_rcpt = mystrdup(buf);
        cleanup_addr_recipient(state, buf);
        clear_pending(state);
        return;
    default:
        if (cleanup_pending_record(state, type, buf, "dsn"))
            return;
        // Same mark as in the initial envelope: bit 0 for other records among the recipients.
        if (state->flags & CLEANUP_FLAG_INRCPT)
            state->schedd_opts |= 0x01;
        cleanup_out(state, type, buf, len);
        return;
    }
}

} // namespace

void cleanup_extracted(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    cleanup_out(state, REC_TYPE_XTRA, "", 0);
    // Set after the marker is written and before the first record, which may already be the end
    // record.
    state->action = cleanup_extracted_process;
    cleanup_extracted_process(state, type, buf, len);
}

void cleanup_final(CLEANUP_STATE *state) {
    // Flushing first brings out pending write errors; the placeholder size record is then left
    // alone.
    if (vstream_fflush(state->dst) != 0) {
        cleanup_write_error(state);
        return;
    }
    if (vstream_fseek(state->dst, 0L, SEEK_SET) < 0)
        msg_fatal("%s: vstream_fseek %s: %m", state->queue_id, cleanup_path);
    // The format has to match the placeholder from cleanup_envelope, so that the record is
    // replaced without touching what follows. The first field is the content length: offsets 500
    // and 2500 give 2000.
    cleanup_out_format(state, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld %15ld",
                       (long)(state->xtra_offset - state->data_offset), (long)state->data_offset,
                       (long)state->rcpt_count, (long)state->schedd_opts, (long)state->cont_length);
}
