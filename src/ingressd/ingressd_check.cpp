// ingressd_check - access restriction engine. The restriction lists come
// with the engine itself: every list stage permits for now. The size and
// queue-space checks are fixed tests and are complete.
#include "ingressd_check.h"

#include "fsspace.h"
#include "ingressd_params.h"
#include "mail_params.h"
#include "msg.h"
#include "vstring.h"

#include <cstdarg>

namespace {

// The one reply buffer: every entry point returns a pointer into it.
VSTRING *error_text;

// The rejection log line, with the transaction's fields when known.
void log_whatsup(INGRESSD_STATE *state, const char *label, const char *text) {
    VSTRING *buf = vstring_alloc(100);

    vstring_sprintf(buf, "%s: %s: %s from %s: %s;", state->queue_id ? state->queue_id : "NOQUEUE",
                    label, state->where, state->namaddr, text);
    if (state->sender)
        vstring_sprintf_append(buf, " from=<%s>", state->sender);
    if (state->recipient)
        vstring_sprintf_append(buf, " to=<%s>", state->recipient);
    if (state->protocol)
        vstring_sprintf_append(buf, " proto=%s", state->protocol);
    if (state->helo_name)
        vstring_sprintf_append(buf, " helo=<%s>", state->helo_name);
    msg_info("%s", vstring_str(buf));
    vstring_free(buf);
}

// Formats and logs a verdict; the reply is in error_text.
__attribute__((format(printf, 5, 6))) char *ingressd_check_reject(INGRESSD_STATE *state,
                                                                  int error_class, int code,
                                                                  const char *dsn,
                                                                  const char *format, ...) {
    va_list ap;

    if (error_text == nullptr)
        error_text = vstring_alloc(100);
    state->error_mask |= error_class;
    vstring_sprintf(error_text, "%d %s ", code, dsn);
    va_start(ap, format);
    vstring_vsprintf_append(error_text, format, ap);
    va_end(ap);
    if (var_soft_bounce && vstring_str(error_text)[0] == '5') {
        vstring_str(error_text)[0] = '4';
        vstring_str(error_text)[4] = '4';
    }
    log_whatsup(state, "reject", vstring_str(error_text));
    return vstring_str(error_text);
}

} // namespace

void ingressd_check_init(void) {}

char *ingressd_check_client(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_helo(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_mail(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_rcpt(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_etrn(INGRESSD_STATE *, char *) {
    return nullptr;
}

char *ingressd_check_data(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_eod(INGRESSD_STATE *) {
    return nullptr;
}

char *ingressd_check_size(INGRESSD_STATE *state, off_t size) {
    if (var_message_limit > 0 && size > var_message_limit)
        return ingressd_check_reject(state, MAIL_ERROR_POLICY, 552, "5.3.4", "%s",
                                     "Message size exceeds fixed limit");
    return nullptr;
}

char *ingressd_check_queue(INGRESSD_STATE *state) {
    constexpr double fudge = 1.5;
    struct fsspace fsbuf;

    fsspace(".", &fsbuf);
    if ((unsigned long)var_queue_minfree / fsbuf.block_size >= fsbuf.block_free ||
        (unsigned long)var_message_limit / fsbuf.block_size >= fsbuf.block_free / fudge) {
        msg_warn("not enough free space in mail queue: %lu bytes < %g*message size limit",
                 fsbuf.block_free * fsbuf.block_size, fudge);
        return ingressd_check_reject(state, MAIL_ERROR_RESOURCE, 452, "4.3.1", "%s",
                                     "Insufficient system storage");
    }
    return nullptr;
}

int ingressd_check_addr(INGRESSD_STATE *, const char *) {
    return 0;
}

void ingressd_check_rewrite(INGRESSD_STATE *state) {
    state->rewrite_context = "remote";
}
