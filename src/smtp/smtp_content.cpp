// smtp_content - the content writers between the queue file's records and
// the session's stream: the MIME converter's header and body outputs,
// header and body checks, and generic mapping of address headers.
#include "smtp_content.h"

#include "ext_prop.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "scoped.h"
#include "smtp_stream.h"
#include "smtp_tables.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A header whose addresses generic mapping changed is re-folded into lines
// shorter than this.
constexpr size_t REFOLD_LINE_LEN = 70;

SMTP_STATE *state_of(void *context) {
    return static_cast<SMTP_STATE *>(context);
}

// A table failure while the content is written: nothing more goes out and
// the message waits (a local data error). What was written cannot be
// taken back, so the connection closes without ".".
[[noreturn]] void content_data_error(SMTP_STATE *state) {
    SMTP_SESSION *session = state->session;
    (void)vstream_fpurge(session->stream, VSTREAM_PURGE_WRITE);
    session->dead = 1;
    // Control goes to the stream's jump point, past the writer and the converter that called it,
    // so the frames in between should hold no objects with destructors.
    vstream_longjmp(session->stream, SMTP_ERR_DATA);
}

void prepend_out(void *context, int rec_type, const char *text, ssize_t len, off_t) {
    smtp_text_out(state_of(context), rec_type, text, len);
}

void body_out(void *context, int rec_type, const char *text, ssize_t len, off_t) {
    smtp_text_out(state_of(context), rec_type, text, len);
}

// Skips the first colon and the blanks after it: "To:  x" gives "x". Without a colon the result is
// the empty string at the end of header, not null.
const char *header_value(const char *header) {
    const char *colon = strchr(header, ':');
    const char *value = colon ? colon + 1 : header + strlen(header);
    return value + strspn(value, " \t");
}

// Joins the lines of text with a blank while the joined line stays under
// the limit; each line that still starts a new one is marked with a tab.
std::string refold(const char *text) {
    std::string out;
    // Where the current output line starts, so that only its own length counts. With the joining
    // blank, a line of 40 takes a piece of 28 (69 in all); a piece of 29 would make 70 and starts
    // a new line.
    size_t line_start = 0;
    bool first = true;
    // Testing first lets empty text through once; a trailing newline adds no empty line.
    for (std::string_view rest(text); !rest.empty() || first;) {
        size_t nl = rest.find('\n');
        std::string_view piece = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (first) {
            out.assign(piece);
            first = false;
        } else if (out.size() - line_start + 1 + piece.size() < REFOLD_LINE_LEN) {
            out.append(" ").append(piece);
        } else {
            out.append("\n");
            line_start = out.size();
            if (!piece.empty() && piece[0] != ' ' && piece[0] != '\t')
                out.append("\t");
            out.append(piece);
        }
    }
    return out;
}

// Maps the addresses of a sender or recipient header; true when the header
// was rebuilt into buf.
bool map_header_addresses(const HEADER_OPTS *header_info, VSTRING *buf) {
    std::unique_ptr<TOK822, free_with<tok822_free_tree>> tree(
        tok822_parse_limit(header_value(vstring_str(buf)), var_token_limit));
    // Only the list is owned here. Its nodes belong to tree and are freed with it.
    std::unique_ptr<TOK822 *, free_with<myfree>> addrs(tok822_grep(tree.get(), TOK822_T_ADDRESS));
    int propagate = smtp_ext_prop_mask & EXT_PROP_GENERIC;
    int changed = 0;
    // The |= maps each address even after one has changed; the nodes are altered in place, so tree
    // ends up with the new addresses.
    for (TOK822 **tpp = addrs.get(); *tpp; ++tpp)
        changed |= smtp_map11_tree(*tpp, smtp_generic_maps, propagate);
    if (!changed)
        return false;
    // An unchanged header never gets here and keeps its layout. This overwrites buf, and
    // tok822_externalize() then appends, as it is not given TOK822_OUT_RESET.
    vstring_sprintf(buf, "%s: ", header_info->name);
    tok822_externalize(buf, tree.get(), TOK822_OUT_NEWLINE | TOK822_OUT_TERMINATE);
    vstring_strcpy(buf, refold(vstring_str(buf)).c_str());
    return true;
}

} // namespace

const HBC_CALL_BACKS smtp_hbc_call_backs = {
    .logger = smtp_hbc_logger,
    .prepend = prepend_out,
    .extend = nullptr,
};

bool smtp_content_downgrades(SMTP_STATE *state) {
    return !var_disable_mime_oconv && !(state->session->features & SMTP_FEATURE_8BITMIME) &&
           strcmp(state->request->encoding, "7bit") != 0;
}

MIME_STATE *smtp_mime_open(SMTP_STATE *state) {
    bool downgrade = smtp_content_downgrades(state);
    if (!downgrade && !smtp_generic_maps && !smtp_header_checks && !smtp_body_checks)
        return nullptr;
    // Checks without a downgrade leave this at 0, so MIME structure is still parsed. Generic
    // mapping alone acts on primary headers only and can do without it.
    int options = 0;
    if (downgrade)
        options = MIME_OPTION_DOWNGRADE | MIME_OPTION_REPORT_NESTING;
    else if (!smtp_header_checks && !smtp_body_checks)
        options = MIME_OPTION_NO_MIME;
    MIME_STATE_HEAD_OUT head_out =
        smtp_generic_maps || smtp_header_checks ? smtp_header_rewrite : smtp_header_out;
    MIME_STATE_BODY_OUT body = smtp_body_checks ? smtp_body_rewrite : body_out;
    return mime_state_alloc(options, head_out, nullptr, body, nullptr, nullptr, state);
}

int smtp_mime_fail(SMTP_STATE *state, int mime_errs) {
    const MIME_STATE_DETAIL *detail = mime_state_detail(mime_errs);
    // A conversion error has no server reply behind it, so a made-up response carries the
    // converter's status.
    SMTP_RESP fake;
    return smtp_mesg_fail(state, nullptr, smtp_resp_init(&fake, detail->dsn, ""), "%s",
                          detail->text);
}

void smtp_format_out(void *context, int rec_type, const char *fmt, ...) {
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(100);
    va_list ap;
    va_start(ap, fmt);
    vstring_vsprintf(buf, fmt, ap);
    va_end(ap);
    smtp_text_out(state_of(context), rec_type, vstring_str(buf), VSTRING_LEN(buf));
}

// Writes each line as its own normal record, without the newline. For "To: a,\n\tb" the lengths
// are 6 and then 9 - 7 = 2; the last one comes from VSTRING_LEN(), so the buffer's length must
// agree with its text.
void smtp_header_out(void *context, int, const HEADER_OPTS *, VSTRING *buf, off_t) {
    SMTP_STATE *state = state_of(context);
    char *start = vstring_str(buf);
    for (char *line = start;;) {
        char *nl = strchr(line, '\n');
        ssize_t len = nl ? nl - line : static_cast<ssize_t>(VSTRING_LEN(buf) - (line - start));
        smtp_text_out(state, REC_TYPE_NORM, line, len);
        if (nl == nullptr)
            break;
        line = nl + 1;
    }
}

// Checks run before mapping, so addresses in a replacement header are mapped too.
void smtp_header_rewrite(void *context, int header_class, const HEADER_OPTS *header_info,
                         VSTRING *buf, off_t offset) {
    SMTP_STATE *state = state_of(context);
    if (smtp_header_checks) {
        char *result =
            hbc_header_checks(state, smtp_header_checks, header_class, header_info, buf, offset);
        // The status values are markers, not strings, so they are tested before result is read or
        // freed.
        if (result == HBC_CHECKS_STAT_ERROR) {
            msg_warn("%s: smtp header checks lookup error", state->request->queue_id);
            content_data_error(state);
        }
        if (result == HBC_CHECKS_STAT_IGNORE)
            return;
        // A pointer other than buf's own text is an allocated replacement, to be copied and then
        // freed.
        if (result != vstring_str(buf)) {
            vstring_strcpy(buf, result);
            myfree(result);
            // The replacement may carry another header name, so the old header_info no longer
            // applies. Text without a colon gets null and is not mapped.
            header_info =
                strchr(vstring_str(buf), ':') ? header_opts_find(vstring_str(buf)) : nullptr;
        }
    }
    if (smtp_generic_maps && header_info && header_class == MIME_HDR_PRIMARY &&
        (header_info->flags & (HDR_BIT_SENDER | HDR_BIT_RECIPIENT)))
        (void)map_header_addresses(header_info, buf);
    smtp_header_out(state, header_class, header_info, buf, offset);
}

void smtp_body_rewrite(void *context, int rec_type, const char *text, ssize_t len, off_t offset) {
    SMTP_STATE *state = state_of(context);
    static VSTRING *line;
    if (line == nullptr)
        line = vstring_alloc(100);
    // The checks need a terminated string, while the record comes with a length. An unchanged
    // record is later written from text itself, not from this copy.
    vstring_strncpy(line, text, len);
    char *result = hbc_body_checks(state, smtp_body_checks, vstring_str(line), len, offset);
    if (result == HBC_CHECKS_STAT_ERROR) {
        msg_warn("%s: smtp body checks lookup error", state->request->queue_id);
        content_data_error(state);
    }
    if (result == HBC_CHECKS_STAT_IGNORE)
        return;
    if (result == vstring_str(line)) {
        smtp_text_out(state, rec_type, text, len);
    } else {
        smtp_text_out(state, rec_type, result, static_cast<ssize_t>(strlen(result)));
        myfree(result);
    }
}

void smtp_hbc_logger(void *context, const char *action, const char *where, const char *line,
                     const char *optional_text) {
    SMTP_STATE *state = state_of(context);
    // Null and empty optional text are treated alike; the logged line is cut to 60 characters.
    if (optional_text && *optional_text)
        msg_info("%s: %s: %s %.60s: %s", state->request->queue_id, action, where, line,
                 optional_text);
    else
        msg_info("%s: %s: %s %.60s", state->request->queue_id, action, where, line);
}
