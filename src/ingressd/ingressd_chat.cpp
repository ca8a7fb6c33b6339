// ingressd_chat - command input, replies and the session transcript.
#include "argv.h"
#include "ingressd.h"
#include "ingressd_expand.h"
#include "ingressd_hide.h"
#include "ingressd_params.h"
#include "int_filt.h"
#include "line_wrap.h"
#include "mail_addr.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "post_mail.h"
#include "smtp_reply_footer.h"
#include "smtp_stream.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Seconds of silence after which a buffered reply is flushed at once.
constexpr int REPLY_FLUSH_AFTER = 10;

// The result has a meaning just for a time stamp that was itself taken from the monotonic clock; a
// wall-clock time has another starting point.
double seconds_since(const struct timeval &tv) {
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    // The fraction may be negative and corrects the whole seconds: from 5.9 to 7.1 the sum is 2 -
    // 0.8 = 1.2.
    return (double)(now.tv_sec - tv.tv_sec) + (now.tv_nsec / 1000 - tv.tv_usec) / 1e6;
}

void transcript_line(const char *text, int len, int indent, void *context) {
    auto *fp = static_cast<VSTREAM *>(context);

    // Padding an empty string to the width of the indent makes the leading blanks. The precision
    // limits the output to len characters, because the piece is part of a longer line and need not
    // end there.
    post_mail_fprintf(fp, " %*s%.*s", indent, "", len, text);
}

} // namespace

const char *ingressd_chat_safe(const INGRESSD_STATE *state, const char *line) {
    return ingressd_hide_secrets(line, state->chat_hidden);
}

void smtp_chat_append(INGRESSD_STATE *state, const char *prefix, const char *text) {
    // The transcript serves postmaster notices, so nothing is collected when no error class asks
    // for one.
    if (state->notify_mask == 0)
        return;
    if (state->history == nullptr)
        state->history = argv_alloc(10);
    char *line = concatenate(prefix, text, (char *)nullptr);
    argv_add(state->history, line, (char *)nullptr);
    myfree(line);
}

void ingressd_chat_reset(INGRESSD_STATE *state) {
    if (state->history) {
        argv_free(state->history);
        // A null history lets smtp_chat_append start a new transcript and makes a second reset do
        // nothing.
        state->history = nullptr;
    }
}

// Drops the transcript once it has more than threshold lines, after mailing it if an error of a
// class in notify_mask occurred. The notice must come first, because ingressd_chat_notify panics
// without a history. Clearing error_mask keeps the same errors from causing another notice.
void chat_reset(INGRESSD_STATE *state, int threshold) {
    if (state->history && state->history->argc > threshold) {
        if (!ingressd_stand_alone(state) && (state->error_mask & state->notify_mask))
            ingressd_chat_notify(state);
        state->error_mask = 0;
        ingressd_chat_reset(state);
    }
}

void ingressd_chat_query(INGRESSD_STATE *state) {
    int last_char;

    last_char = smtp_get(state->buffer, state->client, var_line_limit, SMTP_GET_FLAG_SKIP);
    const char *safe = ingressd_chat_safe(state, vstring_str(state->buffer));
    smtp_chat_append(state, "In:  ", safe);
    // A last character other than a newline means that the line did not end within var_line_limit.
    if (last_char != '\n') {
        // printable changes its argument in place, so it gets a copy and the command in the buffer
        // stays as received.
        char *head = mystrdup(safe);
        msg_warn("%s: request longer than %d: %.30s...", state->namaddr, var_line_limit,
                 printable(head, '?'));
        myfree(head);
    }
    if (msg_verbose)
        msg_info("< %s: %s", state->namaddr, safe);
}

// The reply is built in the buffer that also holds the last command, so the arguments must not
// point into state->buffer.
void ingressd_chat_reply(INGRESSD_STATE *state, const char *format, ...) {
    va_list ap;
    int delay = 0;
    char *cp;
    char *next;

    if (state->error_count >= var_ingressd_soft_erlim)
        sleep(delay = var_ingressd_err_sleep);

    va_start(ap, format);
    vstring_vsprintf(state->buffer, format, ap);
    va_end(ap);

    // The footer is added before the text is split, so that its lines get the same code changes,
    // continuation marks and logging as the rest.
    if (*var_ingressd_rej_footer &&
        (*vstring_str(state->buffer) == '4' || *vstring_str(state->buffer) == '5'))
        smtp_reply_footer(state->buffer, 0, var_ingressd_rej_footer, ingressd_expand_filter(),
                          ingressd_expand_lookup, state);

    // Send line by line; a line break at the very end is dropped.
    for (cp = vstring_str(state->buffer); cp && *cp; cp = next) {
        if ((next = strstr(cp, "\r\n")) != nullptr) {
            *next = 0;
            next += 2;
        }
        // With soft bounces, "550 5.1.1 x" goes out as "450 4.1.1 x". The length test protects
        // lines too short to hold a status.
        if (var_soft_bounce && cp[0] == '5') {
            cp[0] = '4';
            if (strlen(cp) > 4 && cp[4] == '5')
                cp[4] = '4';
        }
        // A hyphen after the code tells the client that more lines follow: "250 a\r\n250 b" is
        // sent as "250-a" and "250 b".
        if (next && *next && strlen(cp) > 3)
            cp[3] = '-';
        smtp_chat_append(state, "Out: ", cp);
        if (msg_verbose)
            msg_info("> %s: %s", state->namaddr, cp);
        smtp_fputs(cp, strlen(cp), state->client);
    }

    // Otherwise the reply stays buffered and can go out together with later ones. After a delay or
    // a long silence the client should not wait longer.
    if (delay > 0 || seconds_since(state->client->iotime) > REPLY_FLUSH_AFTER)
        vstream_fflush(state->client);

    // Both jumps leave this function, so the hang-up test below runs just for a stream without
    // errors.
    if (vstream_ftimeout(state->client))
        vstream_longjmp(state->client, INGRESSD_JMP_TIME);
    if (vstream_ferror(state->client))
        vstream_longjmp(state->client, INGRESSD_JMP_EOF);

    // Cutting the text at line breaks left the first three characters in place. A 521 changed to
    // 421 by soft bounces still matches.
    if (strncmp(vstring_str(state->buffer), "421", 3) == 0 ||
        strncmp(vstring_str(state->buffer), "521", 3) == 0)
        state->flags |= INGRESSD_FLAG_HANGUP;
}

void ingressd_chat_notify(INGRESSD_STATE *state) {
    VSTREAM *notice;

    if (state->history == nullptr)
        msg_panic("%s: no conversation history", "ingressd_chat_notify");
    if (msg_verbose)
        msg_info("%s: notify postmaster", "ingressd_chat_notify");
    // When the notice can't be opened, the failure is logged and the session goes on without it.
    notice = post_mail_fopen_nowait(mail_addr_double_bounce(), var_error_rcpt, INT_FILT_MASK_NOTIFY,
                                    0, nullptr);
    if (notice == nullptr) {
        msg_warn("postmaster notify: %m");
        return;
    }
    post_mail_fprintf(notice, "From: %s (Mail Delivery System)", mail_addr_mail_daemon());
    post_mail_fprintf(notice, "To: %s (Postmaster)", var_error_rcpt);
    post_mail_fprintf(notice, "Subject: %s SMTP server: errors from %s", var_mail_name,
                      state->namaddr);
    post_mail_fputs(notice, "");
    post_mail_fputs(notice, "Transcript of session follows.");
    post_mail_fputs(notice, "");
    for (ssize_t n = 0; n < state->history->argc; n++) {
        char *line = mystrdup(state->history->argv[n]);
        // Long lines are broken at 78 columns and handed piece by piece to transcript_line, with
        // continuation pieces indented by 4.
        line_wrap(printable(line, '?'), 78, 4, transcript_line, notice);
        myfree(line);
    }
    post_mail_fputs(notice, "");
    if (state->reason)
        post_mail_fprintf(notice, "Session aborted, reason: %s", state->reason);
    post_mail_fputs(notice, "");
    post_mail_fputs(notice, "For other details, see the local mail logfile");
    (void)post_mail_fclose(notice);
}
