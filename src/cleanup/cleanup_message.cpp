// cleanup_message.cpp - the message content: fed to the MIME parser, which
// hands back complete headers and body records to write.
#include "cleanup.h"
#include "mail_params.h"
#include "mime_state.h"
#include "msg.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "record.h"
#include "stringops.h"
#include "vstring.h"

#include <algorithm>

namespace {

// Filters edit headers through pointer records; a lower limit keeps
// their header copies small.
constexpr int MILTER_HEADER_LIMIT = 60000;

void cleanup_header_callback(void *context, int, const HEADER_OPTS *, VSTRING *buf, off_t) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    if (msg_verbose)
        msg_info("cleanup_header_callback: '%.200s'", vstring_str(buf));
    cleanup_out_header(state, buf);
}

void cleanup_header_done_callback(void *context) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    if (!CLEANUP_OUT_OK(state))
        return;
    if (cleanup_milters_active(state)) {
        cleanup_out_pointer(state, &state->append_hdr_pt_offset, &state->append_hdr_pt_target);
        state->body_offset = state->append_hdr_pt_target;
    }
}

void cleanup_body_callback(void *context, int type, const char *buf, ssize_t len, off_t) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    cleanup_out(state, type, buf, len);
}

void cleanup_mime_error_callback(void *context, int err_code, const char *text, ssize_t len) {
    auto *state = static_cast<CLEANUP_STATE *>(context);

    if ((err_code & ~MIME_FAULT_HEADER_LENGTH) == 0)
        return;
    const char *origin = nvtable_find(state->attr, "log_message_origin");
    msg_info("%s: reject: mime-error %s: %.*s from %s; from=<%s> to=<%s>", state->queue_id,
             mime_state_error(err_code), (int)std::min<ssize_t>(len, 100), text, origin,
             state->sender ? state->sender : "", state->recip ? state->recip : "unknown");
}

int mime_options(const CLEANUP_STATE *state) {
    if (var_disable_mime_input)
        return MIME_OPTION_NO_MIME;
    if ((state->flags & CLEANUP_FLAG_FILTER) == 0)
        return 0;
    int options = 0;
    if (var_strict_8bitmime || var_strict_7bit_hdrs)
        options |= MIME_OPTION_REPORT_8BIT_HEADER;
    if (var_strict_8bitmime || var_strict_8bit_body)
        options |= MIME_OPTION_REPORT_8BIT_BODY;
    if (var_strict_encoding)
        options |= MIME_OPTION_REPORT_DOMAIN;
    if (options || var_strict_7bit_hdrs || *var_header_checks || *var_mimehdr_checks ||
        *var_nesthdr_checks)
        options |= MIME_OPTION_REPORT_NESTING;
    return options;
}

void cleanup_message_headerbody(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    switch (type) {
    case REC_TYPE_NORM:
    case REC_TYPE_CONT:
        state->mime_errs = mime_state_update(state->mime_state, type, buf, len);
        return;
    case REC_TYPE_XTRA:
        state->mime_errs = mime_state_update(state->mime_state, type, buf, len);
        if (cleanup_milters_active(state)) {
            off_t offset, target;
            cleanup_out_pointer(state, &offset, &target);
        }
        state->mime_errs &= ~MIME_FAULT_HEADER_LENGTH;
        if (state->mime_errs && state->reason == nullptr) {
            const MIME_STATE_DETAIL *detail = mime_state_detail(state->mime_errs);
            state->errs |= CLEANUP_STAT_CONT;
            state->reason = concatenate(detail->dsn, " ", detail->text, (char *)nullptr);
        }
        state->mime_state = mime_state_free(state->mime_state);
        state->xtra_offset = CLEANUP_OUT_OK(state) ? cleanup_ftell(state) : -1;
        state->cont_length = state->xtra_offset - state->data_offset;
        state->action = cleanup_extracted;
        return;
    default:
        msg_warn("%s: message rejected: unexpected record type %d in message content",
                 state->queue_id, type);
        state->errs |= CLEANUP_STAT_BAD;
        return;
    }
}

} // namespace

void cleanup_message(CLEANUP_STATE *state, int type, const char *buf, ssize_t len) {
    cleanup_out(state, REC_TYPE_MESG, "", 0);
    if (CLEANUP_OUT_OK(state))
        state->data_offset = cleanup_ftell(state);
    state->mime_state =
        mime_state_alloc(mime_options(state), cleanup_header_callback, cleanup_header_done_callback,
                         cleanup_body_callback, nullptr, cleanup_mime_error_callback, state);
    if (cleanup_milters_active(state))
        var_header_limit = std::min(var_header_limit, MILTER_HEADER_LIMIT);
    state->action = cleanup_message_headerbody;
    cleanup_message_headerbody(state, type, buf, len);
}
