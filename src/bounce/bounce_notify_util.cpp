// bounce_notify_util.cpp - composing one notice: a multipart/report with
// the template's text and one paragraph per recipient, the delivery
// status part, and the returned message or its headers.
#include "bounce_info.h"
#include "bounce_params.h"
#include "deliver_request.h"
#include "dsn_mask.h"
#include "is_header.h"
#include "line_wrap.h"
#include "mail_addr.h"
#include "mail_date.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "myflock.h"
#include "mymalloc.h"
#include "post_mail.h"
#include "quote_822_local.h"
#include "rec_type.h"
#include "record.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// The characters that may not appear in a header name.
constexpr char header_unsafe[] = " \t\r\n()<>@,;:\\\".[]";

constexpr char line_unavailable[] = "\t--- Delivery report unavailable ---";
constexpr char message_unavailable[] = "\t--- Undelivered message unavailable ---";

bool is_template(const BOUNCE_INFO *bi, const char *class_name) {
    return strcmp(bi->template_->class_name, class_name) == 0;
}

// Returns a literal or null, so the result does not depend on the caller's string. Null makes the
// writers leave out the Content-Transfer-Encoding lines; an unknown name is logged and treated the
// same way.
const char *request_encoding(const char *queue_id, const char *encoding) {
    if (encoding == nullptr || *encoding == 0)
        return nullptr;
    if (strcmp(encoding, "8bit") == 0)
        return "8bit";
    if (strcmp(encoding, "7bit") == 0)
        return "7bit";
    msg_warn("%s: unknown encoding: %.200s", queue_id, encoding);
    return nullptr;
}

// The sender for header use. Unprintable bytes become "?": the sender
// comes from the queue file and ends up inside header lines, where a
// control character could split a line.
void set_sender(BOUNCE_INFO *bi, const char *sender) {
    if (*sender == 0)
        sender = mail_addr_mail_daemon();
    char *safe = printable(mystrdup(sender), '?');
    quote_822_local_flags(bi->sender, safe, QUOTE_OPT_8BIT);
    myfree(safe);
}

// Reads the envelope up to the message content for the size, the content
// offset, the arrival time and the sender.
void read_envelope(BOUNCE_INFO *bi) {
    bool sender_seen = false;
    bool size_seen = false;
    bool time_seen = false;
    int type;

    while ((type = rec_get(bi->orig_fp, bi->buf, 0)) > 0) {
        const char *data = vstring_str(bi->buf);
        // The first record of each kind counts; the seen flags make later ones have no effect,
        // even when the first held no usable value.
        if (type == REC_TYPE_SIZE && !size_seen) {
            long size = 0;
            long offset = 0;
            size_seen = true;
            // One number is enough, and the offset then stays 0. Negative values become 0, which
            // means unknown. A record of "0 0" leaves both unknown, so the loop has to go on to
            // the content record to find the offset.
            if (sscanf(data, "%ld %ld", &size, &offset) >= 1) {
                bi->message_size = size > 0 ? size : 0;
                bi->orig_offs = offset > 0 ? offset : 0;
            }
        } else if (type == REC_TYPE_TIME && !time_seen) {
            long when = 0;
            time_seen = true;
            if (sscanf(data, "%ld", &when) == 1 && when > 0)
                bi->arrival_time = when;
        } else if (type == REC_TYPE_FROM && !sender_seen) {
            sender_seen = true;
            set_sender(bi, data);
        } else if (type == REC_TYPE_MESG) {
            // The size record of a copy cut short was never completed:
            // the content starts right after this record.
            if (bi->orig_offs == 0)
                bi->orig_offs = vstream_ftell(bi->orig_fp);
            if (!sender_seen)
                msg_warn("%s: no sender before message content record", bi->queue_id);
            return;
        }
        // Stops early once the offset, the time and the sender are known; the size came with the
        // offset. While one of them is missing, reading goes on to the content record or the end
        // of the records.
        if (bi->orig_offs > 0 && bi->arrival_time > 0 && sender_seen)
            return;
    }
}

// A queue file that is gone is no error: orig_fp stays null, the sender stays empty and the offset
// stays 0, and the writers check for this. The file is opened for writing too, because
// bounce_delrcpt() and bounce_delrcpt_one() later mark recipients done through the same stream.
void open_queue_file(BOUNCE_INFO *bi) {
    bi->orig_fp = mail_queue_open(bi->queue_name, bi->queue_id, O_RDWR, 0);
    if (bi->orig_fp == nullptr) {
        if (errno != ENOENT)
            msg_fatal("open %s %s: %m", bi->service, bi->queue_id);
        return;
    }
    // With MYFLOCK_NOWAIT a conflicting lock is not waited for but ends the process here, before
    // any notice is opened.
    if (myflock(vstream_fileno(bi->orig_fp), MYFLOCK_STYLE_POSIX, MYFLOCK_SHARED | MYFLOCK_NOWAIT) <
        0)
        msg_fatal("cannot get shared lock on %s: %m", VSTREAM_PATH(bi->orig_fp));
    read_envelope(bi);
}

// The service, queue, envelope id and template pointers are stored, not copied, so they must
// outlive the result. The boundary, the mail name, buf and sender are allocated here and released
// by bounce_mail_free().
BOUNCE_INFO *bounce_mail_alloc(const char *service, const char *queue_name, const char *queue_id,
                               const char *encoding, const char *dsn_envid,
                               BOUNCE_TEMPLATE *template_, RCPT_BUF *rcpt_buf, DSN_BUF *dsn_buf,
                               BOUNCE_LOG *log_handle) {
    auto *bi = static_cast<BOUNCE_INFO *>(mymalloc(sizeof(BOUNCE_INFO)));
    *bi = BOUNCE_INFO{};
    bi->service = service;
    bi->queue_name = queue_name;
    bi->queue_id = queue_id;
    bi->mime_encoding = request_encoding(queue_id, encoding);
    bi->dsn_envid = dsn_envid != nullptr && *dsn_envid ? dsn_envid : nullptr;
    bi->buf = vstring_alloc(100);
    // Gives a boundary such as "CUT1.1700000000/mail.example.test". The "/" is why bounce_header()
    // writes the boundary in quotes. It is copied at once because buf is scratch space that the
    // next record or wrapped text overwrites.
    vstring_sprintf(bi->buf, "%s.%lu/%s", queue_id, static_cast<unsigned long>(time(nullptr)),
                    var_myhostname);
    bi->mime_boundary = mystrdup(vstring_str(bi->buf));
    bi->template_ = template_;
    bi->sender = vstring_alloc(100);
    bi->rcpt_buf = rcpt_buf;
    bi->dsn_buf = dsn_buf;
    bi->log_handle = log_handle;
    // The name becomes part of header names such as "X-Vantrel-Queue-ID". A blank or colon in it
    // would break the header, so "My Mail" turns into "My-Mail".
    bi->mail_name = neuter(mystrdup(var_mail_name), header_unsafe, '-');
    // Comes last because read_envelope() uses buf, sender and queue_id.
    open_queue_file(bi);
    return bi;
}

// ---- Writing ----

struct wrap_context {
    VSTREAM *stream;
    VSTRING *line;
    // The callback returns nothing, so write errors are gathered here and bounce_print_wrap()
    // returns them after the last line.
    int err;
};

// Called by line_wrap() for each output line. The piece is given by pointer and length, so it is
// copied behind its indent into a terminated string before it is posted.
void wrap_line(const char *text, int len, int indent, void *context) {
    auto *ctx = static_cast<wrap_context *>(context);
    VSTRING_RESET(ctx->line);
    for (int i = 0; i < indent; i++)
        VSTRING_ADDCH(ctx->line, ' ');
    vstring_strncat(ctx->line, text, len);
    ctx->err |= post_mail_fputs(ctx->stream, vstring_str(ctx->line));
}

// One formatted text, wrapped at 79 columns with 4-blank continuations.
int bounce_print_wrap(VSTREAM *stream, BOUNCE_INFO *bi, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

int bounce_print_wrap(VSTREAM *stream, BOUNCE_INFO *bi, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The text is formatted into bi->buf, so no argument may point into that buffer. The output
    // line needs a buffer of its own, since the pieces being wrapped still lie in bi->buf. The
    // indent of continuation lines also keeps a long status field valid as one folded header
    // field.
    vstring_vsprintf(bi->buf, format, ap);
    va_end(ap);
    VSTRING *line = vstring_alloc(100);
    wrap_context ctx = {.stream = stream, .line = line, .err = 0};
    line_wrap(vstring_str(bi->buf), 79, 4, wrap_line, &ctx);
    vstring_free(line);
    return ctx.err;
}

// Rewinds the log; false without one or when it cannot be rewound.
bool rewind_log(BOUNCE_INFO *bi) {
    return bi->log_handle != nullptr && vstream_fseek(bi->log_handle->fp, 0, SEEK_SET) == 0;
}

// A recipient without notify settings passes every filter. One that asked for DSN_NOTIFY_NEVER
// passes BOUNCE_MSG_ALL but neither BOUNCE_MSG_FAIL nor BOUNCE_MSG_WARN, so it can appear in a
// postmaster copy and not in the sender's notice.
bool passes(const RECIPIENT *rcpt, int notify_filter) {
    return rcpt->dsn_notify == 0 || (rcpt->dsn_notify & notify_filter) != 0;
}

typedef int (*RECIPIENT_WRITER)(VSTREAM *, BOUNCE_INFO *);

// Needs a log that rewind_log() has just rewound. Each read replaces the contents of rcpt_buf and
// dsn_buf, which is where the writer finds its recipient. Skipped recipients are not counted, and
// the first write error ends the loop with -1.
int log_loop(VSTREAM *stream, BOUNCE_INFO *bi, int notify_filter, RECIPIENT_WRITER writer) {
    int count = 0;
    while (bounce_log_read(bi->log_handle, bi->rcpt_buf, bi->dsn_buf) != nullptr) {
        if (!passes(&bi->rcpt_buf->rcpt, notify_filter))
            continue;
        count++;
        if (writer(stream, bi) != 0)
            return -1;
    }
    return count;
}

} // namespace

BOUNCE_INFO *bounce_mail_init(const char *service, const char *queue_name, const char *queue_id,
                              const char *encoding, const char *dsn_envid,
                              BOUNCE_TEMPLATE *template_) {
    BOUNCE_LOG *log_handle = bounce_log_open(service, queue_id, O_RDONLY, 0);
    // A missing log leaves log_handle null, and the bounce_diagnostic functions then decide what
    // the notice says instead.
    if (log_handle == nullptr && errno != ENOENT)
        msg_fatal("open %s %s: %m", service, queue_id);
    BOUNCE_INFO *bi = bounce_mail_alloc(service, queue_name, queue_id, encoding, dsn_envid,
                                        template_, rcpb_create(), dsb_create(), log_handle);
    // Set after the allocation, which clears the whole structure. bounce_mail_one_init() leaves it
    // false, so the buffers lent by its caller are not freed.
    bi->owns_buffers = true;
    return bi;
}

BOUNCE_INFO *bounce_mail_one_init(const char *queue_name, const char *queue_id,
                                  const char *encoding, const char *dsn_envid, RCPT_BUF *rcpt_buf,
                                  DSN_BUF *dsn_buf, BOUNCE_TEMPLATE *template_) {
    return bounce_mail_alloc("none", queue_name, queue_id, encoding, dsn_envid, template_, rcpt_buf,
                             dsn_buf, nullptr);
}

// Failures while closing are only logged, as the files were used for reading the notice's facts
// and the result is already decided. The template is not freed, since it belongs to the caller.
void bounce_mail_free(BOUNCE_INFO *bi) {
    if (bi->log_handle != nullptr && bounce_log_close(bi->log_handle) != 0)
        msg_warn("%s: read bounce log %s: %m", bi->queue_id, bi->service);
    if (bi->owns_buffers) {
        rcpb_free(bi->rcpt_buf);
        dsb_free(bi->dsn_buf);
    }
    if (bi->orig_fp != nullptr && vstream_fclose(bi->orig_fp) != 0)
        msg_warn("%s: read message file %s %s: %m", bi->queue_id, bi->queue_name, bi->queue_id);
    vstring_free(bi->buf);
    vstring_free(bi->sender);
    myfree(bi->mime_boundary);
    myfree(bi->mail_name);
    myfree(bi);
}

// Errors are collected with "|=" and returned at the end, so later lines are still attempted after
// a failure. The first empty line ends the headers; the sentence after it stands before the first
// boundary, where MIME readers ignore it.
int bounce_header(VSTREAM *stream, BOUNCE_INFO *bi, const char *dest, int postmaster_copy) {
    VSTRING *quoted = quote_822_local_flags(vstring_alloc(100), dest, QUOTE_OPT_8BIT);
    int err = bounce_template_headers(post_mail_fputs, stream, bi->template_, vstring_str(quoted),
                                      postmaster_copy);
    vstring_free(quoted);
    err |= post_mail_fprintf(stream, "Auto-Submitted: %s",
                             postmaster_copy ? "auto-generated" : "auto-replied");
    err |= post_mail_fputs(stream, "MIME-Version: 1.0");
    err |= post_mail_fprintf(stream, "Content-Type: %s; report-type=%s;", "multipart/report",
                             "delivery-status");
    err |= post_mail_fprintf(stream, "\tboundary=\"%s\"", bi->mime_boundary);
    // The encoding of the whole notice has to cover all its parts. An 8bit message makes it 8bit;
    // with a 7bit message the template's own text decides.
    if (bi->mime_encoding)
        err |= post_mail_fprintf(
            stream, "Content-Transfer-Encoding: %s",
            strcmp(bi->mime_encoding, "8bit") == 0 ? "8bit" : bi->template_->mime_encoding);
    err |= post_mail_fputs(stream, "");
    err |= post_mail_fputs(stream, "This is a MIME-encapsulated message.");
    err |= post_mail_fputs(stream, "");
    return err;
}

int bounce_boilerplate(VSTREAM *stream, BOUNCE_INFO *bi) {
    int err = post_mail_fprintf(stream, "--%s", bi->mime_boundary);
    err |= post_mail_fprintf(stream, "Content-Description: %s", "Notification");
    err |= post_mail_fprintf(stream, "Content-Type: %s; charset=%s", "text/plain",
                             bi->template_->mime_charset);
    err |= post_mail_fputs(stream, "");
    err |= bounce_template_expand(post_mail_fputs, stream, bi->template_);
    return err;
}

int bounce_recipient_log(VSTREAM *stream, BOUNCE_INFO *bi) {
    const RECIPIENT *rcpt = &bi->rcpt_buf->rcpt;
    const DSN *dsn = &bi->dsn_buf->dsn;

    int err = post_mail_fputs(stream, "");
    if (rcpt->orig_addr != nullptr && *rcpt->orig_addr)
        err |= bounce_print_wrap(stream, bi, "<%s> (expanded from <%s>): %s", rcpt->address,
                                 rcpt->orig_addr, dsn->reason);
    else
        err |= bounce_print_wrap(stream, bi, "<%s>: %s", rcpt->address, dsn->reason);
    return err;
}

// Writes the fields about the message as a whole. They end without an empty line, because
// bounce_recipient_dsn() starts each recipient's group with the one that the delivery-status
// format requires. Facts that the queue file did not yield are left out.
int bounce_header_dsn(VSTREAM *stream, BOUNCE_INFO *bi) {
    int err = post_mail_fputs(stream, "");
    err |= post_mail_fprintf(stream, "--%s", bi->mime_boundary);
    err |= post_mail_fprintf(stream, "Content-Description: %s", "Delivery report");
    err |= post_mail_fprintf(stream, "Content-Type: %s", "message/delivery-status");
    err |= post_mail_fputs(stream, "");
    err |= post_mail_fprintf(stream, "Reporting-MTA: dns; %s", var_myhostname);
    if (bi->dsn_envid)
        err |= post_mail_fprintf(stream, "Original-Envelope-Id: %s", bi->dsn_envid);
    err |= post_mail_fprintf(stream, "X-%s-Queue-ID: %s", bi->mail_name, bi->queue_id);
    if (VSTRING_LEN(bi->sender) > 0)
        err |= post_mail_fprintf(stream, "X-%s-Sender: rfc822; %s", bi->mail_name,
                                 vstring_str(bi->sender));
    if (bi->arrival_time > 0)
        err |= post_mail_fprintf(stream, "Arrival-Date: %s", mail_date(bi->arrival_time));
    return err;
}

int bounce_recipient_dsn(VSTREAM *stream, BOUNCE_INFO *bi) {
    const RECIPIENT *rcpt = &bi->rcpt_buf->rcpt;
    const DSN *dsn = &bi->dsn_buf->dsn;
    // Under the failure template the action is always "failed", whatever the log recorded. This
    // matters for a defer log, whose entries may carry another action although the message is now
    // given up.
    bool failure = is_template(bi, BOUNCE_TMPL_CLASS_FAILURE);

    int err = post_mail_fputs(stream, "");
    err |= post_mail_fprintf(stream, "Final-Recipient: rfc822; %s", rcpt->address);
    // dsn_orcpt is written as it stands and takes precedence. orig_addr is a bare address, so the
    // "rfc822;" type is put before it.
    if (rcpt->dsn_orcpt != nullptr && *rcpt->dsn_orcpt)
        err |= post_mail_fprintf(stream, "Original-Recipient: %s", rcpt->dsn_orcpt);
    else if (rcpt->orig_addr != nullptr && *rcpt->orig_addr)
        err |= post_mail_fprintf(stream, "Original-Recipient: rfc822; %s", rcpt->orig_addr);
    err |= post_mail_fprintf(stream, "Action: %s", failure ? "failed" : dsn->action);
    err |= post_mail_fprintf(stream, "Status: %s", dsn->status);
    if (*dsn->mtype && *dsn->mname)
        err |= bounce_print_wrap(stream, bi, "Remote-MTA: %s; %s", dsn->mtype, dsn->mname);
    // Without both a type and a text from the remote side, the local reason is reported instead,
    // under a type made from the mail name, such as "X-Vantrel".
    if (*dsn->dtype && *dsn->dtext)
        err |= bounce_print_wrap(stream, bi, "Diagnostic-Code: %s; %s", dsn->dtype, dsn->dtext);
    else
        err |=
            bounce_print_wrap(stream, bi, "Diagnostic-Code: X-%s; %s", bi->mail_name, dsn->reason);
    if (is_template(bi, BOUNCE_TMPL_CLASS_DELAY))
        err |= post_mail_fprintf(stream, "Will-Retry-Until: %s",
                                 mail_date(bi->arrival_time + var_max_queue_time));
    return err;
}

int bounce_original(VSTREAM *stream, BOUNCE_INFO *bi, int dsn_ret) {
    // An unknown size is treated like one over the limit. With a limit of 50000, a message of
    // 50000 is returned in full, while 50001 or 0 gives the headers only. A limit of 0 leaves the
    // choice to dsn_ret.
    bool headers_only =
        dsn_ret == DSN_RET_HDRS || (var_bounce_limit > 0 && bi->orig_fp != nullptr &&
                                    (bi->message_size == 0 || bi->message_size > var_bounce_limit));
    bool undelivered =
        is_template(bi, BOUNCE_TMPL_CLASS_FAILURE) || is_template(bi, BOUNCE_TMPL_CLASS_DELAY);

    int err = post_mail_fputs(stream, "");
    err |= post_mail_fprintf(stream, "--%s", bi->mime_boundary);
    err |= post_mail_fprintf(stream, "Content-Description: %s%s", undelivered ? "Undelivered " : "",
                             headers_only ? "Message Headers" : "Message");
    err |= post_mail_fprintf(stream, "Content-Type: %s",
                             headers_only ? "text/rfc822-headers" : "message/rfc822");
    if (bi->mime_encoding)
        err |= post_mail_fprintf(stream, "Content-Transfer-Encoding: %s", bi->mime_encoding);
    err |= post_mail_fputs(stream, "");

    // Without a queue file or a known content offset the part is still written, with a line of
    // text in place of the message, so that the report keeps its three parts.
    if (bi->orig_offs > 0 && bi->orig_fp != nullptr &&
        vstream_fseek(bi->orig_fp, bi->orig_offs, SEEK_SET) >= 0) {
        err |= post_mail_fprintf(stream, "Return-Path: <%s>", vstring_str(bi->sender));
        bool line_start = true;
        int type;
        // Copying ends at the first record that is not message content, or as soon as a write
        // fails.
        while (err == 0 && ((type = rec_get(bi->orig_fp, bi->buf, 0)) == REC_TYPE_NORM ||
                            type == REC_TYPE_CONT)) {
            const char *data = vstring_str(bi->buf);
            // For headers only, the copy ends at the first line that is neither a header nor the
            // continuation of one; the empty line after the headers is such a line. The test
            // applies only at the start of a line, because the rest of a long header held in a
            // further record would not look like a header.
            if (headers_only && line_start && *data != ' ' && *data != '\t' && !is_header(data))
                break;
            // The record type is kept, so a long line stored in several records stays one line in
            // the notice.
            if (rec_put(stream, type, data, VSTRING_LEN(bi->buf)) != type)
                err |= 1;
            // REC_TYPE_CONT means that the line goes on in the next record; REC_TYPE_NORM ends it.
            line_start = type == REC_TYPE_NORM;
        }
    } else {
        err |= post_mail_fputs(stream, message_unavailable);
    }
    err |= post_mail_fputs(stream, "");
    err |= post_mail_fprintf(stream, "--%s--", bi->mime_boundary);
    return err;
}

// Without a readable log, a failure notice is still sent: a placeholder takes the place of the
// recipients, and the result 1 keeps bounce_send_log_notice() from dropping it as empty. Other
// templates give 0, so their notice is dropped.
int bounce_diagnostic_log(VSTREAM *stream, BOUNCE_INFO *bi, int notify_filter) {
    if (!rewind_log(bi)) {
        if (!is_template(bi, BOUNCE_TMPL_CLASS_FAILURE))
            return 0;
        if (post_mail_fputs(stream, "") != 0 || post_mail_fputs(stream, line_unavailable) != 0)
            return -1;
        return 1;
    }
    return log_loop(stream, bi, notify_filter, bounce_recipient_log);
}

// Without a log this writes no recipient fields but returns the same count as
// bounce_diagnostic_log(), whose placeholder already tells the reader.
int bounce_diagnostic_dsn(VSTREAM *stream, BOUNCE_INFO *bi, int notify_filter) {
    if (!rewind_log(bi))
        return is_template(bi, BOUNCE_TMPL_CLASS_FAILURE) ? 1 : 0;
    return log_loop(stream, bi, notify_filter, bounce_recipient_dsn);
}

// Applies no notify filter, so recipients left out of the notice are marked done too. The log must
// be rewound first, since writing the notice has read it to its end. An entry without a positive
// offset has no record to mark and is skipped.
void bounce_delrcpt(BOUNCE_INFO *bi) {
    if (bi->orig_fp == nullptr || !rewind_log(bi))
        return;
    while (bounce_log_read(bi->log_handle, bi->rcpt_buf, bi->dsn_buf) != nullptr)
        if (bi->rcpt_buf->rcpt.offset > 0)
            deliver_completed(bi->orig_fp, bi->rcpt_buf->rcpt.offset);
}

void bounce_delrcpt_one(BOUNCE_INFO *bi) {
    if (bi->orig_fp != nullptr && bi->rcpt_buf->rcpt.offset > 0)
        deliver_completed(bi->orig_fp, bi->rcpt_buf->rcpt.offset);
}
