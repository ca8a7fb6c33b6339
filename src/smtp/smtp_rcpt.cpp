// smtp_rcpt - recipient bookkeeping: each recipient of a request is
// undecided, kept for the next server, or finished; success reports.
#include "deliver_request.h"
#include "dsn_mask.h"
#include "msg.h"
#include "sent.h"
#include "smtp.h"

#include <algorithm>

extern int var_lmtp_assume_final;

// Neither this nor smtp_rcpt_drop() looks at an earlier verdict, so a recipient must get exactly
// one of them per session. A second verdict would be counted again and make smtp_rcpt_cleanup()
// panic.
void smtp_rcpt_keep(SMTP_STATE *state, RECIPIENT *rcpt) {
    rcpt->u.status = SMTP_RCPT_STATE_KEEP;
    state->rcpt_keep++;
}

void smtp_rcpt_drop(SMTP_STATE *state, RECIPIENT *rcpt) {
    rcpt->u.status = SMTP_RCPT_STATE_DROP;
    state->rcpt_drop++;
}

// With the DSN feature the success bit is cleared before sent() sees the recipient, and the action
// stays "relayed". A non-zero result from sent() skips deliver_completed() and is ORed into
// state->status, but the recipient is dropped either way.
void smtp_rcpt_done(SMTP_STATE *state, SMTP_RESP *resp, RECIPIENT *rcpt) {
    DELIVER_REQUEST *request = state->request;
    SMTP_SESSION *session = state->session;
    const char *action = "relayed";
    if (session->features & SMTP_FEATURE_DSN)
        rcpt->dsn_notify &= ~DSN_NOTIFY_SUCCESS;
    else if ((state->misc_flags & SMTP_MISC_FLAG_USE_LMTP) && var_lmtp_assume_final)
        action = "delivered";
    dsb_update(state->why, resp->dsn, action, "dns", session->host, "smtp", resp->str, "%s",
               resp->str);
    int status = sent(request->flags & DELIVER_TRACE_FLAGS, request->queue_id, &request->msg_stats,
                      rcpt, session->namaddrport, dsb_dsn(state->why));
    if (status == 0 && (request->flags & DELIVER_FLAG_MARK_DONE))
        deliver_completed(state->src, rcpt->offset);
    smtp_rcpt_drop(state, rcpt);
    state->status |= status;
}

// Runs between sessions, once the verdicts add up to rcpt_left. The sort relies on the keep value
// being lower than the drop value.
void smtp_rcpt_cleanup(SMTP_STATE *state) {
    RECIPIENT_LIST *list = &state->request->rcpt_list;
    if (state->rcpt_drop + state->rcpt_keep != state->rcpt_left)
        msg_panic("smtp_rcpt_cleanup: recipient count mismatch: %d+%d!=%d", state->rcpt_drop,
                  state->rcpt_keep, state->rcpt_left);
    // Kept recipients first: they are the ones the next server gets.
    if (state->rcpt_drop > 0 && state->rcpt_keep > 0)
        std::stable_sort(
            list->info, list->info + state->rcpt_left,
            [](const RECIPIENT &a, const RECIPIENT &b) { return a.u.status < b.u.status; });
    // Dropped recipients stay in the list behind the new rcpt_left, so later passes skip them
    // without the list getting shorter.
    state->rcpt_left = state->rcpt_keep;
    for (int n = 0; n < state->rcpt_left; n++)
        list->info[n].u.status = SMTP_RCPT_STATE_UNDECIDED;
    state->rcpt_keep = state->rcpt_drop = 0;
}
