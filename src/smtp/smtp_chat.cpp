// smtp_chat - command writing and reply reading with the session's
// transcript; multi-line replies parsed into a code, an enhanced status
// code and text.
#include "dsn_util.h"
#include "mail_error.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp.h"
#include "smtp_stream.h"
#include "smtp_tables.h"
#include "stringops.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// A single reply object serves the whole process. Each smtp_chat_resp call overwrites it, so a
// caller that needs the code, dsn or str after the next reply must copy them first.
SMTP_RESP reply;

// Leading digits of a line.
size_t count_digits(const char *line) {
    size_t n = 0;
    while (ascii_isdigit(static_cast<unsigned char>(line[n])))
        n++;
    return n;
}

// The enhanced status code of the reply's last line: one of the reply's
// own class when it carries a valid one, else the class default; "5.5.0"
// for a code outside classes 2, 4 and 5.
void set_dsn(const char *last, int code) {
    // The class digit as a character: 550 / 100 is 5, which gives '5' for comparing with the first
    // character of a status.
    int first = '0' + code / 100;
    vstring_strcpy(reply.dsn_buf, "5.5.0");
    if (first != '2' && first != '4' && first != '5')
        return;
    // The caller passes a line that starts with exactly three digits, so last + 3 is at worst the
    // terminator, as for a bare "220", and never lies past the end.
    const char *cp = last + 3;
    if (*cp == '-' || *cp == ' ')
        cp++;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    ssize_t len = dsn_valid(cp);
    // Both tests must hold. "550 5.1.1 no such user" yields "5.1.1", while "550 4.1.1 odd" has a
    // valid status of the wrong class and falls to "5.0.0".
    if (len > 0 && *cp == first) {
        vstring_strncpy(reply.dsn_buf, cp, len);
    } else {
        vstring_strcpy(reply.dsn_buf, "0.0.0");
        vstring_str(reply.dsn_buf)[0] = static_cast<char>(first);
    }
}

const char *protocol_name(SMTP_SESSION *session) {
    return session->state && (session->state->misc_flags & SMTP_MISC_FLAG_USE_LMTP) ? "LMTP"
                                                                                    : "ESMTP";
}

// The reply filter: a line found in the table is replaced by its value
// (logged, and in the transcript when record is set). A failed lookup
// ends the exchange as a local data error.
char *filter_line(SMTP_SESSION *session, char *line, bool record, const char *queue_id) {
    DICT *dict = smtp_chat_resp_filt;
    if (dict == nullptr)
        return line;
    const char *value = dict->lookup(dict, line);
    if (value == nullptr) {
        if (dict->error != 0) {
            msg_warn("%s: table %s:%s lookup error for %s", queue_id, dict->type, dict->name, line);
            // Control does not come back from this jump, so the caller must already be running
            // inside vstream_setjmp on this stream.
            vstream_longjmp(session->stream, SMTP_ERR_DATA);
        }
        return line;
    }
    msg_info("%s: replacing server reply \"%s\" with \"%s\"", session->namaddrport, line, value);
    if (record) {
        smtp_chat_append(session, "Replaced-by: ", "");
        smtp_chat_append(session, "     ", value);
    }
    // The line being replaced normally lives in this same buffer, so the copy destroys it. The log
    // message above has to come first.
    vstring_strcpy(session->buffer, value);
    return vstring_str(session->buffer);
}

} // namespace

void smtp_chat_append(SMTP_SESSION *session, const char *prefix, const char *text) {
    // The list is made on the first append, so a null history means that nothing was recorded;
    // smtp_chat_notify_if_due relies on that.
    if (session->history == nullptr)
        session->history = argv_alloc(10);
    char *line = concatenate(prefix, text, (char *)nullptr);
    argv_add(session->history, line, (char *)nullptr);
    myfree(line);
}

void smtp_chat_reset(SMTP_SESSION *session) {
    // Going back to null lets the next append start a fresh transcript, and makes a second reset
    // do nothing.
    if (session->history) {
        argv_free(session->history);
        session->history = nullptr;
    }
}

namespace {

__attribute__((format(printf, 3, 0))) void write_command(SMTP_SESSION *session, int flags,
                                                       const char *fmt, va_list ap) {
    // The session buffer is shared with reply reading, so the command text lasts only until the
    // next line is read into it.
    vstring_vsprintf(session->buffer, fmt, ap);
    // A secret command stays out of both the transcript, which may be mailed to the postmaster,
    // and the verbose log. It is still written to the server below.
    if (!(flags & SMTP_CHAT_FLAG_SECRET)) {
        smtp_chat_append(session, "Out: ", vstring_str(session->buffer));
        if (msg_verbose)
            msg_info("> %s: %s", session->namaddrport, vstring_str(session->buffer));
    }
    smtp_fputs(vstring_str(session->buffer), VSTRING_LEN(session->buffer), session->stream);
}

} // namespace

void smtp_chat_cmd(SMTP_SESSION *session, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_command(session, 0, fmt, ap);
    va_end(ap);
}

void smtp_chat_cmd_flags(SMTP_SESSION *session, int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_command(session, flags, fmt, ap);
    va_end(ap);
}

// Reads lines until one has exactly three digits followed by a space or the end of the line. End
// of input leaves through the stream's exception, not through a null return, so call it inside
// vstream_setjmp.
SMTP_RESP *smtp_chat_resp(SMTP_SESSION *session) {
    // The buffers are allocated on the first call and reused after that.
    if (reply.str_buf == nullptr) {
        reply.str_buf = vstring_alloc(100);
        reply.dsn_buf = vstring_alloc(10);
    }
    vstring_strcpy(reply.str_buf, "");
    const char *queue_id =
        session->state && session->state->request ? session->state->request->queue_id : "";
    int overflow_lines = 0;
    for (;;) {
        int last_char =
            smtp_get(session->buffer, session->stream, var_line_limit, SMTP_GET_FLAG_SKIP);
        char *line = printable(vstring_str(session->buffer), '?');
        // An ending other than a newline means the line was cut at the limit. The part that was
        // kept is still parsed as a reply line.
        if (last_char != '\n')
            msg_warn("%s: response longer than %d: %.30s...", session->namaddrport, var_line_limit,
                     line);
        if (msg_verbose)
            msg_info("< %s: %.100s", session->namaddrport, line);
        // The test looks at the length before the append, so the text can pass the limit by one
        // line. Past it, lines go neither into the text nor into the transcript, but reading
        // continues to the end of the reply.
        if (VSTRING_LEN(reply.str_buf) < var_line_limit) {
            smtp_chat_append(session, "In:  ", line);
            line = filter_line(session, line, true, queue_id);
            if (VSTRING_LEN(reply.str_buf) > 0)
                vstring_strcat(reply.str_buf, "\n");
            vstring_strcat(reply.str_buf, line);
        } else {
            if (overflow_lines == 0)
                msg_warn("%s: multi-line response longer than %d %.30s...", session->namaddrport,
                         var_line_limit, vstring_str(reply.str_buf));
            // The counter stops at INT_MAX, since an endless reply could otherwise overflow it.
            if (overflow_lines < INT_MAX)
                overflow_lines++;
            // Dropped lines are filtered too, because the filter's result decides below whether
            // the reply ends here.
            line = filter_line(session, line, false, queue_id);
        }
        // The count must be exactly three: "25 short" has two digits and "2500 long" has four, so
        // neither ends nor continues a reply.
        size_t digits = count_digits(line);
        if (digits == 3 && line[3] == '-')
            continue;
        if (digits == 3 && (line[3] == ' ' || line[3] == 0)) {
            reply.code = atoi(line);
            set_dsn(line, reply.code);
            break;
        }
        // A malformed line only marks the session and reading goes on. Its text has already joined
        // the reply if there was room.
        session->error_mask |= MAIL_ERROR_PROTOCOL;
        if (session->features & SMTP_FEATURE_PIPELINING) {
            msg_warn("%s: non-%s response from %s: %.100s", queue_id, protocol_name(session),
                     session->namaddrport, line);
            if (var_helpful_warnings)
                msg_warn("to prevent loss of mail, turn off command pipelining for %s with the "
                         "%s parameter",
                         session->addr,
                         strcmp(protocol_name(session), "LMTP") == 0
                             ? "lmtp_discard_lhlo_keyword_address_maps"
                             : "smtp_discard_ehlo_keyword_address_maps");
        }
    }
    // The pointers are taken after the loop because appending may move a buffer as it grows.
    reply.dsn = vstring_str(reply.dsn_buf);
    reply.str = vstring_str(reply.str_buf);
    return &reply;
}
