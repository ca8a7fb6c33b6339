// bounce_log.cpp - reading the per-message status logs.
#include "bounce_log.h"

#include "dsn_mask.h"
#include "mail_queue.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring_get.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a status log one entry at a time, an entry being a run of non-empty lines closed by an
// empty one. bounce_log_open fixes the default status and action from the queue name; each
// bounce_log_read then resets the caller's buffers, sends the lines through store_line and fills
// the gaps when the entry closes. Lines are either name=value attributes or the older
// "<recipient>: reason" form, and both write to the same buffers, so the later line wins. Bad
// lines cost a warning, not the entry.
const char null_sender_text[] = "(MAILER-DAEMON)";

// The writer logs the null recipient as "<>"; older writers left it empty.
const char *recipient_text(const char *value) {
    return *value == 0 || strcmp(value, "<>") == 0 ? null_sender_text : value;
}

void fill_if_empty(VSTRING *buf, const char *text) {
    if (VSTRING_LEN(buf) == 0)
        vstring_strcpy(buf, text);
}

// Only decimal digits, and no overflow of long.
bool parse_long(const char *value, long *result) {
    if (!alldig(value))
        return false;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise make a good number look bad.
    errno = 0;
    *result = strtol(value, nullptr, 10);
    return errno == 0;
}

void store_attribute(const char *path, const char *name, const char *value, RCPT_BUF *rcpt,
                     DSN_BUF *dsn) {
    struct text_field {
        const char *name;
        VSTRING *DSN_BUF::*member;
    };

    // Attributes that are copied unchanged into a DSN_BUF member. A new one of this kind needs
    // only a row here; those that need checks or a substitute text go in the chain below.
    static constexpr text_field dsn_fields[] = {
        {.name = "status", .member = &DSN_BUF::status},
        {.name = "action", .member = &DSN_BUF::action},
        {.name = "diag_type", .member = &DSN_BUF::dtype},
        {.name = "diag_text", .member = &DSN_BUF::dtext},
        {.name = "mta_type", .member = &DSN_BUF::mtype},
        {.name = "mta_mname", .member = &DSN_BUF::mname},
        {.name = "reason", .member = &DSN_BUF::reason},
    };
    long number;

    if (strcmp(name, MAIL_ATTR_RECIP) == 0) {
        vstring_strcpy(rcpt->address, recipient_text(value));
    } else if (strcmp(name, MAIL_ATTR_ORCPT) == 0) {
        // Unlike the recipient, only an empty value is replaced here; "<>" would be stored as
        // written.
        vstring_strcpy(rcpt->orig_addr, *value ? value : null_sender_text);
    } else if (strcmp(name, MAIL_ATTR_DSN_ORCPT) == 0) {
        vstring_strcpy(rcpt->dsn_orcpt, value);
    } else if (strcmp(name, MAIL_ATTR_DSN_NOTIFY) == 0) {
        // The range is checked on the long before the cast to int, so a large number cannot be cut
        // down to a valid one. A rejected value leaves the field as rcpb_reset set it.
        if (parse_long(value, &number) && number > 0 && number <= DSN_NOTIFY_ANY &&
            dsn_notify_ok(static_cast<int>(number)))
            rcpt->dsn_notify = static_cast<int32_t>(number);
    } else if (strcmp(name, MAIL_ATTR_OFFSET) == 0) {
        if (parse_long(value, &number) && number > 0)
            rcpt->offset = number;
    } else {
        for (const text_field &field : dsn_fields) {
            if (strcmp(name, field.name) == 0) {
                vstring_strcpy(dsn->*field.member, value);
                return;
            }
        }
        msg_warn("%s: unknown attribute name: %s, ignored", path, name);
    }
}

// "<recipient>: reason", the older form of an entry.
void store_old_format(const char *path, char *line, RCPT_BUF *rcpt, DSN_BUF *dsn) {
    // The search starts after the '<', so "<>: text" matches at once and leaves an empty
    // recipient, which recipient_text replaces.
    char *end = strstr(line + 1, ">: ");
    if (end == nullptr) {
        msg_warn("%s: malformed record: %.30s...", path, line);
        return;
    }
    *end = 0;
    vstring_strcpy(rcpt->address, recipient_text(line + 1));
    // Skips the '>' that was overwritten and the colon; the loop then drops the blanks before the
    // text.
    char *reason = end + 2;
    while (ascii_isspace(static_cast<unsigned char>(*reason)))
        reason++;
    vstring_strcpy(dsn->reason, reason);
}

void store_line(const char *path, char *line, RCPT_BUF *rcpt, DSN_BUF *dsn) {
    // Done before parsing, so stored values and the warnings below hold no unprintable bytes.
    printable(line, '?');
    if (ascii_isalnum(static_cast<unsigned char>(*line))) {
        char *name;
        char *value;
        if (const char *err = split_nameval(line, &name, &value))
            msg_warn("%s: malformed record: %s", path, err);
        else
            store_attribute(path, name, value, rcpt, dsn);
    } else if (*line == '<') {
        store_old_format(path, line, rcpt, dsn);
    } else {
        msg_warn("%s: malformed record: %.30s...", path, line);
    }
}

} // namespace

BOUNCE_LOG *bounce_log_open(const char *queue_name, const char *queue_id, int flags, mode_t mode) {
    VSTREAM *fp = mail_queue_open(queue_name, queue_id, flags, mode);
    if (fp == nullptr)
        return nullptr;

    // Only the defer queue gets the temporary defaults; other queue names, such as the trace
    // queue, get "5.0.0" and "failed".
    bool defer = strcmp(queue_name, MAIL_QUEUE_DEFER) == 0;
    BOUNCE_LOG *bp = static_cast<BOUNCE_LOG *>(mymalloc(sizeof(*bp)));
    bp->fp = fp;
    bp->buf = vstring_alloc(100);
    bp->compat_status = mystrdup(defer ? "4.0.0" : "5.0.0");
    bp->compat_action = mystrdup(defer ? "delayed" : "failed");
    return bp;
}

BOUNCE_LOG *bounce_log_read(BOUNCE_LOG *bp, RCPT_BUF *rcpt, DSN_BUF *dsn) {
    const char *path = VSTREAM_PATH(bp->fp);
    bool in_entry = false;

    rcpb_reset(rcpt);
    dsb_reset(dsn);
    while (vstring_get_nonl(bp->buf, bp->fp) != VSTREAM_EOF) {
        if (VSTRING_LEN(bp->buf) == 0) {
            // Empty lines before an entry are skipped, so the one that opens an entry does not
            // produce an entry of defaults.
            if (!in_entry)
                continue;
            fill_if_empty(rcpt->address, "(recipient address unavailable)");
            fill_if_empty(dsn->status, bp->compat_status);
            fill_if_empty(dsn->action, bp->compat_action);
            fill_if_empty(dsn->reason, "(description unavailable)");
            // These follow the defaults, so that the recipient and DSN they set up include the
            // filled-in texts.
            rcpb_recipient(rcpt);
            dsb_dsn(dsn);
            return bp;
        }
        // Set even when the line turns out to be malformed: an entry of bad lines alone is still
        // returned, made up of defaults.
        in_entry = true;
        store_line(path, vstring_str(bp->buf), rcpt, dsn);
    }
    // End of file inside an entry also lands here, so an entry whose closing empty line was not
    // written is dropped. The buffers may then hold part of it.
    return nullptr;
}

int bounce_log_close(BOUNCE_LOG *bp) {
    // The stream is closed first, while bp still exists, and its result is kept as the return
    // value.
    int ret = vstream_fclose(bp->fp);
    vstring_free(bp->buf);
    myfree(bp->compat_status);
    myfree(bp->compat_action);
    myfree(bp);
    return ret;
}
