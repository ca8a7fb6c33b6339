// smtp_chat_notify - mails a session's transcript to the postmaster, and
// the decision at the end of a session whether one is due.
#include "int_filt.h"
#include "line_wrap.h"
#include "mail_addr.h"
#include "mail_error.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "post_mail.h"
#include "smtp.h"
#include "smtp_tables.h"
#include "stringops.h"

#include <cstring>

namespace {

// Transcript lines are wrapped here, continuations indented.
constexpr int TRANSCRIPT_LINE_LEN = 78;
constexpr int TRANSCRIPT_INDENT = 4;

// Callback for line_wrap, which passes each piece with its length, so the precision bounds the
// text. The empty string padded to indent makes the margin: an indent of 4 gives five spaces
// before the text, counting the fixed one.
void transcript_line(const char *text, int len, int indent, void *context) {
    post_mail_fprintf(static_cast<VSTREAM *>(context), " %*s%.*s", indent, "", len, text);
}

bool is_lmtp(SMTP_SESSION *session) {
    return session->state && (session->state->misc_flags & SMTP_MISC_FLAG_USE_LMTP);
}

} // namespace

// The caller must make sure that a transcript exists, as smtp_chat_notify_if_due does; a null
// history is a panic here.
void smtp_chat_notify(SMTP_SESSION *session) {
    if (session->history == nullptr)
        msg_panic("%s: no conversation history", __func__);
    if (msg_verbose)
        msg_info("%s: notify postmaster", __func__);
    // The notice goes out with the double-bounce address as sender. smtp_chat_notify_if_due skips
    // mail from that sender, so trouble in delivering a notice does not produce another one.
    VSTREAM *notice = post_mail_fopen_nowait(mail_addr_double_bounce(), var_error_rcpt,
                                             INT_FILT_MASK_NOTIFY, 0, nullptr);
    // Failing to open the notice costs only the notice: a warning is logged and the session's own
    // outcome is left alone.
    if (notice == nullptr) {
        msg_warn("postmaster notify: %m");
        return;
    }
    post_mail_fprintf(notice, "From: %s (Mail Delivery System)", mail_addr_mail_daemon());
    post_mail_fprintf(notice, "To: %s (Postmaster)", var_error_rcpt);
    post_mail_fprintf(notice, "Subject: %s %s client: errors from %s", var_mail_name,
                      is_lmtp(session) ? "LMTP" : "SMTP", session->namaddrport);
    // This empty line ends the message headers; what follows is the body.
    post_mail_fputs(notice, "");
    post_mail_fprintf(notice, "Unexpected response from %s.", session->namaddrport);
    post_mail_fputs(notice, "");
    post_mail_fputs(notice, "Transcript of session follows.");
    post_mail_fputs(notice, "");
    for (ssize_t n = 0; n < session->history->argc; n++) {
        // Works on a copy, because printable overwrites characters in place and the session still
        // owns the history.
        char *line = mystrdup(session->history->argv[n]);
        line_wrap(printable(line, '?'), TRANSCRIPT_LINE_LEN, TRANSCRIPT_INDENT, transcript_line,
                  notice);
        myfree(line);
    }
    post_mail_fputs(notice, "");
    post_mail_fputs(notice, "For other details, see the local mail logfile");
    (void)post_mail_fclose(notice);
}

void smtp_chat_notify_if_due(SMTP_SESSION *session) {
    // The class list is parsed on the first call and kept for the life of the process; -1 means
    // not parsed yet.
    static int notify_mask = -1;
    if (notify_mask < 0)
        notify_mask = mail_error_masks("notify_classes", var_notify_classes);
    if (session->history == nullptr || (session->error_mask & notify_mask) == 0)
        return;
    // An empty sender or the double-bounce address marks mail that is itself a report, and gets no
    // notice. A session without a state counts as an empty sender.
    const char *sender = session->state ? session->state->request->sender : "";
    if (*sender == 0 || strcmp(sender, mail_addr_double_bounce()) == 0)
        return;
    smtp_chat_notify(session);
}
