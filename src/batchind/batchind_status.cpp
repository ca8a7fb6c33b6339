// batchind_status.cpp - the one status netstring that ends a connection.
#include "batchind.h"
#include "cleanup_user.h"
#include "mail_params.h"
#include "msg.h"
#include "netstring.h"

#include <cstdarg>
#include <unistd.h>

// Sends one netstring made of the status letter followed by the text. The text is built in
// state->buf, so no argument may point into that buffer.
void batchind_reply(BATCHIND_STATE *state, int log, int letter, const char *format, ...) {
    va_list ap;

    // Done before the buffer is filled, so that the client gets the softened letter too.
    if (var_soft_bounce && letter == BATCHIND_REJECT)
        letter = BATCHIND_RETRY;
    VSTRING_RESET(state->buf);
    VSTRING_ADDCH(state->buf, letter);
    va_start(ap, format);
    vstring_vsprintf_append(state->buf, format, ap);
    va_end(ap);
    netstring_put(state->client, vstring_str(state->buf), VSTRING_LEN(state->buf));
    if (log) {
        // Skips the status letter, which is meant for the client only.
        const char *text = vstring_str(state->buf) + 1;
        const char *queue_id = state->queue_id ? state->queue_id : "NOQUEUE";
        if (letter == BATCHIND_OK)
            msg_info("%s: %s: %s", queue_id, state->namaddr, text);
        else
            msg_warn("%s: %s: %s", queue_id, state->namaddr, text);
    }
    // A client that retries at once gets no faster answer.
    if (letter != BATCHIND_OK)
        sleep(static_cast<unsigned>(var_batchind_err_sleep));
    // Comes after the sleep, because flushing sooner would hand over the answer before the delay.
    netstring_fflush(state->client);
}

// Turns the error bits into one reply. Several bits can be set at once and the first match wins,
// so the order of the tests sets the priority: size and missing recipients together give "message
// too large". A content refusal is a retry if its text starts with "4", as in "450 later", and a
// reject otherwise, as with "Invalid VERP delimiters". Bits that match no test end as a retry that
// shows the number.
void batchind_send_status(BATCHIND_STATE *state) {
    int err = state->err;
    // Used by the deferred and content cases only, so whoever sets those bits must also fill in
    // the reason.
    const char *why = vstring_str(state->why_rejected);

    state->where = BATCHIND_WHERE_STATUS;
    if (err == 0)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_OK, "Ok: queued as %s", state->queue_id);
    else if (err & CLEANUP_STAT_DEFER)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_RETRY, "Error: %s", why);
    else if (err & CLEANUP_STAT_BAD)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_RETRY, "Error: internal error %d", err);
    else if (err & CLEANUP_STAT_SIZE)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_REJECT, "Error: message too large");
    else if (err & CLEANUP_STAT_HOPS)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_REJECT, "Error: too many hops");
    else if (err & CLEANUP_STAT_CONT)
        batchind_reply(state, BATCHIND_LOG, why[0] == '4' ? BATCHIND_RETRY : BATCHIND_REJECT,
                       "Error: %s", why);
    else if (err & CLEANUP_STAT_WRITE)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_RETRY, "Error: queue file write error");
    else if (err & CLEANUP_STAT_RCPT)
        batchind_reply(state, BATCHIND_LOG, BATCHIND_REJECT, "Error: no recipients specified");
    else
        batchind_reply(state, BATCHIND_LOG, BATCHIND_RETRY, "Error: internal error %d", err);
}
