// cleanup_state.cpp - allocate and free the per-message state.
#include "been_here.h"
#include "cleanup.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mime_state.h"
#include "mymalloc.h"
#include "nvtable.h"
#include "vstring.h"

#include <initializer_list>

// Starts from a zeroed structure, so pointers not set here are null and cleanup_state_free can
// tell what was never filled in. The caller sets dst and queue_id, and releases the result with
// cleanup_state_free.
CLEANUP_STATE *cleanup_state_alloc(VSTREAM *src) {
    auto *state = static_cast<CLEANUP_STATE *>(mymalloc(sizeof(CLEANUP_STATE)));

    *state = CLEANUP_STATE{};
    state->attr_buf = vstring_alloc(10);
    state->temp1 = vstring_alloc(10);
    state->temp2 = vstring_alloc(10);
    if (*var_strip_chars)
        state->stripped_buf = vstring_alloc(10);
    state->src = src;
    state->queue_name = mystrdup("incoming");
    state->err_mask = ~0;
    state->dups = been_here_init(var_dup_filter_limit, BH_OPT_FOLD);
    state->action = cleanup_envelope;
    // Zero is a valid file position, so -1 marks an offset that is not known yet.
    state->data_offset = state->body_offset = state->xtra_offset = -1;
    state->sender_pt_offset = state->sender_pt_target = -1;
    state->append_rcpt_pt_offset = state->append_rcpt_pt_target = -1;
    state->append_hdr_pt_offset = state->append_hdr_pt_target = -1;
    state->append_meta_pt_offset = state->append_meta_pt_target = -1;
    state->attr = nvtable_create(10);
    nvtable_update(state->attr, "log_message_origin", "local");
    // Points at a literal and is therefore absent from the texts freed below.
    state->hdr_rewrite_context = "local";
    return state;
}

// Leaves src and dst open; closing them is up to their owner. Reads saved_header_limit before the
// state goes.
void cleanup_state_free(CLEANUP_STATE *state) {
    vstring_free(state->attr_buf);
    vstring_free(state->temp1);
    vstring_free(state->temp2);
    if (state->stripped_buf)
        vstring_free(state->stripped_buf);
    // Each of these must be null or hold memory that myfree accepts, so assign copies and not
    // literals.
    for (char *text :
         {state->queue_name, state->queue_id, state->fullname, state->sender, state->recip,
          state->orig_rcpt, state->reason, state->smtp_reply, state->filter, state->redirect,
          state->dsn_envid, state->dsn_orcpt, state->verp_delims})
        if (text)
            myfree(text);
    been_here_free(state->dups);
    nvtable_free(state->attr);
    if (state->mime_state)
        mime_state_free(state->mime_state);
    // A message cut short keeps no lowered header limit for the next.
    if (state->saved_header_limit)
        var_header_limit = state->saved_header_limit;
    myfree(state);
}

// The process-wide list is enough on its own, even while this message has no list yet.
bool cleanup_milters_active(const CLEANUP_STATE *state) {
    return state->milters != nullptr || cleanup_milters != nullptr;
}
