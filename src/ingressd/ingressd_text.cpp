// ingressd_text - the message text of DATA, up to the end marker.
#include "ingressd_text.h"

#include "cleanup_user.h"
#include "msg.h"
#include "rec_type.h"
#include "record.h"
#include "smtp_stream.h"

#include <cstring>

namespace {

// The line is the end marker: "." CR LF exactly, after a line that ended
// in CR LF. The CRs are gone from the content, so the end tells.
bool is_end_marker(const VSTRING *buf, smtp_line_end end, smtp_line_end prev_end) {
    return VSTRING_LEN(buf) == 1 && vstring_str(buf)[0] == '.' && end == smtp_line_end::crlf &&
           smtp_line_end_is_crlf(prev_end);
}

bool is_mailbox_line(const char *start) {
    return strncmp(start + strspn(start, ">"), "From ", 5) == 0;
}

int put_record(INGRESSD_TEXT *text, VSTREAM *out, int type, const char *data, ssize_t len) {
    return text->put ? text->put(text->context, type, data, len) : rec_put(out, type, data, len);
}

int put_mailbox_line(INGRESSD_TEXT *text, VSTREAM *out, int type, const char *line) {
    if (text->put == nullptr)
        return rec_fprintf(out, type, "X-Mailbox-Line: %s", line);
    VSTRING *buf = vstring_alloc(100);
    vstring_sprintf(buf, "X-Mailbox-Line: %s", line);
    int written = text->put(text->context, type, vstring_str(buf), VSTRING_LEN(buf));
    vstring_free(buf);
    return written;
}

} // namespace

void ingressd_text_copy(INGRESSD_TEXT *text, VSTREAM *client, VSTRING *buf, VSTREAM *out) {
    int prev_type = 0;
    bool first = true;
    // The 354 reply stands for a line that ended in CR LF.
    smtp_line_end prev_end = smtp_line_end::crlf;
    smtp_line_end end;

    for (;;) {
        int last = smtp_get(buf, client, text->line_limit, SMTP_GET_FLAG_NONE, &end);
        int curr_type = last == '\n' ? REC_TYPE_NORM : REC_TYPE_CONT;
        char *start = vstring_str(buf);
        ssize_t len = VSTRING_LEN(buf);

        // "From " lines at the top become a header, and they are text
        // like any other line: the size limit counts them.
        bool mailbox_line = first && is_mailbox_line(start);
        if (first && !mailbox_line) {
            first = false;
            if (len > 0 && (start[0] == ' ' || start[0] == '\t'))
                put_record(text, out, REC_TYPE_NORM, "", 0);
        }
        if (!mailbox_line && prev_type != REC_TYPE_CONT && *start == '.') {
            if (is_end_marker(buf, end, prev_end))
                break;
            if (text->put != nullptr) {
                if (len == 1) {
                    start = const_cast<char *>("..");
                    len = 2;
                }
            } else if (len > 1) {
                start++;
                len--;
            }
        }
        prev_end = end;
        prev_type = curr_type;
        if (*text->err)
            continue;
        if (text->size_limit > 0 && text->size_limit - *text->act_size < len + 2) {
            *text->err = CLEANUP_STAT_SIZE;
            msg_warn("%s: queue file size limit exceeded",
                     text->queue_id ? text->queue_id : "NOQUEUE");
            continue;
        }
        *text->act_size += len + 2;
        int written = mailbox_line ? put_mailbox_line(text, out, curr_type, start)
                                   : put_record(text, out, curr_type, start, len);
        if (written < 0)
            *text->err |= text->write_error;
    }
}
