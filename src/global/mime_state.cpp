// mime_state.cpp - a streaming parser for message content.
#include "mime_state.h"

#include "header_token.h"
#include "is_header.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "rec_type.h"
#include "stringops.h"

#include <cstring>

namespace {

// Parser states; the header states double as header classes.
#define MIME_ST_PRIMARY MIME_HDR_PRIMARY
#define MIME_ST_MULTIPART MIME_HDR_MULTIPART
#define MIME_ST_NESTED MIME_HDR_NESTED
// Must differ from the three header classes, because all four values share curr_state and the
// switch in mime_state_update.
#define MIME_ST_BODY 4

// Content types and subtypes.
#define MIME_CT_OTHER 0
#define MIME_CT_TEXT 1
#define MIME_CT_MESSAGE 2
#define MIME_CT_MULTIPART 3

#define MIME_SUB_OTHER 0
#define MIME_SUB_PLAIN 1
#define MIME_SUB_RFC822 2
#define MIME_SUB_PARTIAL 3
#define MIME_SUB_EXTERNAL_BODY 4

// Encodings, with the domain each belongs to.
#define MIME_ENC_7BIT 7
#define MIME_ENC_8BIT 8
#define MIME_ENC_BINARY 9
#define MIME_ENC_BASE64 2
#define MIME_ENC_QP 1

// For 7bit, 8bit and binary the encoding equals the domain. Base64 and quoted-printable differ
// from theirs (2 and 1 against 7), which is how header_block_end recognizes a real transformation
// of the content.
struct MIME_ENCODING {
    const char *name;
    int encoding;
    int domain;
};

constexpr MIME_ENCODING mime_encoding_map[] = {
    {.name = "7bit", .encoding = MIME_ENC_7BIT, .domain = MIME_ENC_7BIT},
    {.name = "8bit", .encoding = MIME_ENC_8BIT, .domain = MIME_ENC_8BIT},
    {.name = "binary", .encoding = MIME_ENC_BINARY, .domain = MIME_ENC_BINARY},
    {.name = "base64", .encoding = MIME_ENC_BASE64, .domain = MIME_ENC_7BIT},
    {.name = "quoted-printable", .encoding = MIME_ENC_QP, .domain = MIME_ENC_7BIT},
};

// The order matters: when an error code has several bits set, find_detail returns the first entry
// here that matches one of them.
const MIME_STATE_DETAIL mime_err_detail[] = {
    {.code = MIME_FAULT_NESTING, .dsn = "5.6.0", .text = "MIME nesting exceeds safety limit"},
    {.code = MIME_FAULT_HEADER_LENGTH,
     .dsn = "5.6.0",
     .text = "message header length exceeds safety limit"},
    {.code = MIME_FAULT_8BIT_HEADER,
     .dsn = "5.6.0",
     .text = "improper use of 8-bit data in message header"},
    {.code = MIME_FAULT_8BIT_BODY,
     .dsn = "5.6.0",
     .text = "improper use of 8-bit data in message body"},
    {.code = MIME_FAULT_DOMAIN,
     .dsn = "5.6.0",
     .text = "invalid message/* or multipart/* encoding domain"},
};

// Content-Type values are read with the RFC 2045 specials, 3 tokens per
// parameter: name, "=", value (or type, "/", subtype).
constexpr int mime_max_token = 3;

// Quoted-printable output lines get a soft break once they hold more than
// this, which keeps them within 76 characters.
constexpr ssize_t qp_line_limit = 72;

} // namespace

// One multipart level.
struct MIME_STACK {
    int def_ctype; // type of a body part that declares none
    int def_stype; // and its subtype
    // A copy owned by this level and released by mime_state_pop. It may be a shortened form of the
    // declared boundary, in which case lines are matched on that prefix.
    char *boundary;
    ssize_t bound_len;
    MIME_STACK *next;
};

// Everything the parser remembers between records. The type, encoding and domain fields describe
// the part being read now; they are reset at each boundary and on entry to a nested message or a
// multipart preamble.
struct MIME_STATE {
    int curr_state;
    int curr_ctype;
    int curr_stype;
    int curr_encoding;
    int curr_domain;
    // The two uses never overlap: a header is emptied out before body text is handled, and a
    // boundary is only recognized at the start of a line, when the last encoded line has been
    // flushed.
    VSTRING *output_buffer; // the header being assembled, or the quoted-printable line
    int prev_rec_type;      // 0 right after a header was passed out
    int nesting_level;      // levels on the stack, less one
    MIME_STACK *stack;      // innermost first
    HEADER_TOKEN token[mime_max_token];
    VSTRING *token_buffer;
    // Faults found so far. Bits are only added, so each update returns the total for the whole
    // content, not just for its own record.
    int err_flags;
    off_t head_offset;
    off_t body_offset;
    int static_flags;
    MIME_STATE_HEAD_OUT head_out;
    MIME_STATE_ANY_END head_end;
    MIME_STATE_BODY_OUT body_out;
    MIME_STATE_ANY_END body_end;
    MIME_STATE_ERR_PRINT err_print;
    void *app_context;
};

namespace {

bool is_text(int rec_type) {
    return rec_type == REC_TYPE_NORM || rec_type == REC_TYPE_CONT;
}

// The cast is needed because plain char may be signed, in which case bytes of 128 and up would
// compare as negative. Empty text gives false.
bool has_8bit(const char *text, ssize_t len) {
    for (ssize_t n = 0; n < len; ++n)
        if (static_cast<unsigned char>(text[n]) >= 128)
            return true;
    return false;
}

// Entering a header state restarts the header offsets, entering the body
// state the body offsets.
void set_curr_state(MIME_STATE *state, int new_state) {
    state->curr_state = new_state;
    if (new_state == MIME_ST_BODY)
        state->body_offset = 0;
    else
        state->head_offset = 0;
}

// Starts a new part with its own defaults. Code that only moves from the headers of a part to its
// body calls set_curr_state instead, so that the declared type and encoding survive.
void set_mime_state(MIME_STATE *state, int new_state, int ctype, int stype, int encoding,
                    int domain) {
    set_curr_state(state, new_state);
    state->curr_ctype = ctype;
    state->curr_stype = stype;
    state->curr_encoding = encoding;
    state->curr_domain = domain;
}

// Calls the application at most once per kind of fault, with the text that first showed it; later
// occurrences are silent. The flag is recorded even when there is no callback.
void report(MIME_STATE *state, int err_flag, const char *text, ssize_t len) {
    if (state->err_flags & err_flag)
        return;
    state->err_flags |= err_flag;
    if (state->err_print)
        state->err_print(state->app_context, err_flag, text, len);
}

// The callback receives curr_state as the header class, so this must run before the state changes.
// The offset moves by the length the caller gives plus one for the line ending, not by the length
// of the buffer.
void head_out(MIME_STATE *state, const HEADER_OPTS *header_info, ssize_t rec_len) {
    if (state->head_out == nullptr)
        return;
    state->head_out(state->app_context, state->curr_state, header_info, state->output_buffer,
                    state->head_offset);
    state->head_offset += rec_len + 1;
}

// The offset counts what is passed out, not what came in: with quoted-printable conversion it
// advances by encoded lines. Without a callback it does not move.
void body_out(MIME_STATE *state, int rec_type, const char *text, ssize_t len) {
    if (state->body_out == nullptr)
        return;
    state->body_out(state->app_context, rec_type, text, len, state->body_offset);
    state->body_offset += len + 1;
}

// Adds an innermost level. A boundary longer than var_mime_bound_len is cut to that length, and
// the cut length is what later comparisons use.
void mime_state_push(MIME_STATE *state, int def_ctype, int def_stype, const char *boundary) {
    MIME_STACK *stack = static_cast<MIME_STACK *>(mymalloc(sizeof(*stack)));
    ssize_t len = static_cast<ssize_t>(strlen(boundary));
    if (len > var_mime_bound_len)
        len = var_mime_bound_len;

    state->nesting_level += 1;
    if (msg_verbose)
        msg_info("PUSH boundary %.*s", static_cast<int>(len), boundary);
    *stack = {.def_ctype = def_ctype,
              .def_stype = def_stype,
              .boundary = mystrndup(boundary, len),
              .bound_len = len,
              .next = state->stack};
    state->stack = stack;
}

// Frees the innermost level, so pointers to it are dead afterwards. Calling it on an empty stack
// is a programming error and panics.
void mime_state_pop(MIME_STATE *state) {
    MIME_STACK *stack = state->stack;

    if (stack == nullptr)
        msg_panic("mime_state_pop: there is no stack");
    if (msg_verbose)
        msg_info("POP boundary %s", stack->boundary);
    state->nesting_level -= 1;
    state->stack = stack->next;
    myfree(stack->boundary);
    myfree(stack);
}

bool token_is(const HEADER_TOKEN &token, const char *word) {
    return token.type == HEADER_TOKEN_WORD && fix_strcasecmp(token.u.value, word) == 0;
}

// "type/subtype" in the first three tokens, subtype a word.
bool has_subtype(const HEADER_TOKEN *token, ssize_t count) {
    return count >= 3 && token[1].type == '/' && token[2].type == HEADER_TOKEN_WORD;
}

// Needs a terminated buffer with a colon in it. header_begin stores the text from the colon onward
// right after the name, and header_complete adds the terminator before any value is read.
const char *header_value(const MIME_STATE *state) {
    return strchr(vstring_str(state->output_buffer), ':') + 1;
}

// Continues from where the caller stopped in the value and looks at each remaining parameter.
// Every boundary parameter is pushed, not just the first, so a header with two of them adds two
// levels and lines matching either one are recognized.
void read_boundaries(MIME_STATE *state, const char **cp, int def_ctype, int def_stype) {
    HEADER_TOKEN *token = state->token;

    for (ssize_t count; (count = header_token(token, mime_max_token, state->token_buffer, cp,
                                              HEADER_TOKEN_RFC2045_SPECIALS, ';')) >= 0;) {
        // Other parameters, and a boundary without a value, are passed over. The value's token
        // type is not checked, so quoted and plain values are both accepted.
        if (count < 3 || !token_is(token[0], "boundary") || token[1].type != '=')
            continue;
        // The level after the push must stay within the limit.
        if (state->nesting_level + 1 <= var_mime_maxdepth) {
            mime_state_push(state, def_ctype, def_stype, token[2].u.value);
        } else if (state->static_flags & MIME_OPTION_REPORT_NESTING) {
            report(state, MIME_FAULT_NESTING, vstring_str(state->output_buffer),
                   VSTRING_LEN(state->output_buffer));
        }
    }
}

// Sets the type that decides how the body is read once the headers end. For multipart it also
// pushes the boundaries, together with the type that parts get when they declare none:
// message/rfc822 inside a digest, text/plain elsewhere.
void mime_state_content_type(MIME_STATE *state) {
    const char *cp = header_value(state);
    HEADER_TOKEN *token = state->token;
    ssize_t count = header_token(token, mime_max_token, state->token_buffer, &cp,
                                 HEADER_TOKEN_RFC2045_SPECIALS, ';');

    if (count <= 0) {
        state->curr_ctype = MIME_CT_OTHER;
        return;
    }
    if (token_is(token[0], "text")) {
        state->curr_ctype = MIME_CT_TEXT;
        state->curr_stype = has_subtype(token, count) && token_is(token[2], "plain")
                                ? MIME_SUB_PLAIN
                                : MIME_SUB_OTHER;
    } else if (token_is(token[0], "message")) {
        state->curr_ctype = MIME_CT_MESSAGE;
        // A missing or unfamiliar subtype stays "other", so a default subtype such as rfc822 does
        // not linger from set_mime_state.
        state->curr_stype = MIME_SUB_OTHER;
        if (has_subtype(token, count)) {
            if (token_is(token[2], "rfc822"))
                state->curr_stype = MIME_SUB_RFC822;
            else if (token_is(token[2], "partial"))
                state->curr_stype = MIME_SUB_PARTIAL;
            else if (token_is(token[2], "external-body"))
                state->curr_stype = MIME_SUB_EXTERNAL_BODY;
        }
    } else if (token_is(token[0], "multipart")) {
        state->curr_ctype = MIME_CT_MULTIPART;
        if (has_subtype(token, count) && token_is(token[2], "digest"))
            read_boundaries(state, &cp, MIME_CT_MESSAGE, MIME_SUB_RFC822);
        else
            read_boundaries(state, &cp, MIME_CT_TEXT, MIME_SUB_PLAIN);
    }
}

// An unreadable or unfamiliar encoding leaves both fields as they were, which is 7bit unless an
// earlier header in the same block changed them.
void mime_state_content_encoding(MIME_STATE *state) {
    const char *cp = header_value(state);
    HEADER_TOKEN *token = state->token;

    if (header_token(token, 1, state->token_buffer, &cp, nullptr, 0) <= 0 ||
        token[0].type != HEADER_TOKEN_WORD)
        return;
    for (const MIME_ENCODING &map : mime_encoding_map) {
        if (fix_strcasecmp(token[0].u.value, map.name) == 0) {
            state->curr_encoding = map.encoding;
            state->curr_domain = map.domain;
            return;
        }
    }
}

const char *encoding_name(int encoding) {
    for (const MIME_ENCODING &map : mime_encoding_map)
        if (map.encoding == encoding)
            return map.name;
    return "unknown";
}

const char *header_class_name(int curr_state) {
    switch (curr_state) {
    case MIME_ST_PRIMARY:
        return "primary";
    case MIME_ST_MULTIPART:
        return "multipart";
    case MIME_ST_NESTED:
        return "nested";
    default:
        return "other";
    }
}

// Drops text once the header has reached the limit.
void header_append(MIME_STATE *state, const char *text, ssize_t len, bool new_line) {
    VSTRING *buf = state->output_buffer;

    // The limit is tested before the append, so the header can exceed it by one record: with a
    // limit of 100, a buffer of 90 still takes a 50-byte record and ends at 140, and the next
    // record is dropped.
    if (VSTRING_LEN(buf) < var_header_limit) {
        if (new_line)
            VSTRING_ADDCH(buf, '\n');
        vstring_memcat(buf, text, len);
    } else if (state->static_flags & MIME_OPTION_REPORT_HEADER_LENGTH) {
        report(state, MIME_FAULT_HEADER_LENGTH, vstring_str(buf), VSTRING_LEN(buf));
    }
}

// Passes out the assembled header, having read what it declares; rec_len
// is the length of the record that ended it.
void header_complete(MIME_STATE *state, ssize_t rec_len) {
    VSTRING *buf = state->output_buffer;
    VSTRING_TERMINATE(buf);
    const HEADER_OPTS *header_info = header_opts_find(vstring_str(buf));
    bool replaced = false;

    // With MIME processing off, no type, boundary or encoding is ever picked up, so the defaults
    // hold: no parts are entered and nothing is downgraded.
    if (header_info && (state->static_flags & MIME_OPTION_NO_MIME) == 0) {
        if (header_info->type == HDR_CONTENT_TYPE) {
            mime_state_content_type(state);
        } else if (header_info->type == HDR_CONTENT_TRANSFER_ENCODING) {
            mime_state_content_encoding(state);
            // To be replaced by a header that names the downgraded encoding.
            replaced = (state->static_flags & MIME_OPTION_DOWNGRADE) &&
                       state->curr_domain != MIME_ENC_7BIT;
        }
    }
    // The earlier fault is tested first to avoid scanning further headers once one has been
    // reported.
    if ((state->static_flags & MIME_OPTION_REPORT_8BIT_HEADER) &&
        (state->err_flags & MIME_FAULT_8BIT_HEADER) == 0 &&
        has_8bit(vstring_str(buf), VSTRING_LEN(buf)))
        report(state, MIME_FAULT_8BIT_HEADER, vstring_str(buf), VSTRING_LEN(buf));
    // A header held back here is made up for in header_block_end. For example,
    // "Content-Transfer-Encoding: 8bit" in a text part is withheld when downgrading, and
    // "quoted-printable" is announced at the end of the block.
    if (!replaced)
        head_out(state, header_info, rec_len);
    state->prev_rec_type = 0;
    // An empty buffer is the sign that no header is pending; mime_state_update relies on it.
    VSTRING_RESET(buf);
}

// A new header: "name:" and the rest of the record from the colon, so the
// obsolete form with blanks before the colon loses them.
void header_begin(MIME_STATE *state, const char *text, ssize_t len, ssize_t name_len) {
    // With "Subject : hi" and a name length of 7, the blank is skipped and the buffer receives
    // "Subject" and ": hi", giving "Subject: hi".
    const char *cp = text + name_len;
    const char *end = text + len;

    while (cp < end && (*cp == ' ' || *cp == '\t'))
        cp += 1;
    vstring_memcpy(state->output_buffer, text, name_len);
    vstring_memcat(state->output_buffer, cp, end - cp);
}

// The header block ends at this record (a non-text record, an empty line
// or a body line without the empty line before it).
void header_block_end(MIME_STATE *state, int rec_type, ssize_t len) {
    int flags = state->static_flags;

    // This must come before head_end, so that the new header still belongs to the block. A
    // composite part is labeled 7bit because its own encoding may not transform the content; the
    // parts inside are converted one by one.
    if ((flags & MIME_OPTION_DOWNGRADE) && state->curr_domain != MIME_ENC_7BIT) {
        bool composite =
            state->curr_ctype == MIME_CT_MESSAGE || state->curr_ctype == MIME_CT_MULTIPART;
        vstring_sprintf(state->output_buffer, "Content-Transfer-Encoding: %s",
                        composite ? "7bit" : "quoted-printable");
        head_out(state, nullptr, len);
        // The body encoder appends to this same buffer, so header text left here would leak into
        // the first body line.
        VSTRING_RESET(state->output_buffer);
    }
    if (state->curr_state == MIME_ST_PRIMARY && state->head_end)
        state->head_end(state->app_context);
    // Partial and external-body messages must be in the 7bit domain. An rfc822 message or a
    // multipart may use any domain but no transformation: base64 there has encoding 2 and domain
    // 7, so it is reported under the name "base64".
    if (flags & MIME_OPTION_REPORT_DOMAIN) {
        bool bad = false;
        if (state->curr_ctype == MIME_CT_MESSAGE &&
            (state->curr_stype == MIME_SUB_PARTIAL || state->curr_stype == MIME_SUB_EXTERNAL_BODY))
            bad = state->curr_domain != MIME_ENC_7BIT;
        else if ((state->curr_ctype == MIME_CT_MESSAGE && state->curr_stype == MIME_SUB_RFC822) ||
                 state->curr_ctype == MIME_CT_MULTIPART)
            bad = state->curr_encoding != state->curr_domain;
        if (bad) {
            const char *name = encoding_name(state->curr_encoding);
            report(state, MIME_FAULT_DOMAIN, name, static_cast<ssize_t>(strlen(name)));
        }
    }

    // The content ended inside the headers. The body state is entered without a made-up empty
    // line, and the caller then signals the end of the body.
    if (!is_text(rec_type)) {
        set_curr_state(state, MIME_ST_BODY);
    } else if (len > 0) {
        if (msg_verbose)
            msg_info("garbage in %s header", header_class_name(state->curr_state));
        // The missing empty line becomes the first body line, at offset 0.
        bool primary = state->curr_state == MIME_ST_PRIMARY;
        // The switch comes first because it sets the body offset to 0. The made-up line then
        // advances it to 1, where the current record follows.
        set_curr_state(state, MIME_ST_BODY);
        if (primary)
            body_out(state, REC_TYPE_NORM, "", 0);
    } else if (state->curr_ctype == MIME_CT_MESSAGE &&
               (state->curr_stype == MIME_SUB_RFC822 ||
                (flags & MIME_OPTION_RECURSE_ALL_MESSAGE))) {
        // An embedded message has headers of its own, so it starts from the plain defaults and
        // does not inherit the encoding of the part that contains it.
        set_mime_state(state, MIME_ST_NESTED, MIME_CT_TEXT, MIME_SUB_PLAIN, MIME_ENC_7BIT,
                       MIME_ENC_7BIT);
    } else if (state->curr_ctype == MIME_CT_MULTIPART) {
        // The preamble.
        set_mime_state(state, MIME_ST_BODY, MIME_CT_OTHER, MIME_SUB_OTHER, MIME_ENC_7BIT,
                       MIME_ENC_7BIT);
    } else {
        // Type, encoding and domain are kept, since body_text needs them to check for 8-bit data
        // and to decide on conversion.
        set_curr_state(state, MIME_ST_BODY);
    }
}

// A line that starts with "--" and a boundary on the stack pops the inner
// levels; a closing boundary pops its own level too.
void boundary_test(MIME_STATE *state, const char *text, ssize_t len) {
    // A record that continues a longer line is not tested, since a boundary counts only at the
    // start of a line.
    if (state->stack == nullptr || state->prev_rec_type == REC_TYPE_CONT || len <= 2 ||
        text[0] != '-' || text[1] != '-')
        return;
    // The search runs from the innermost level outward and compares only the boundary's own
    // length, so extra text after it is ignored: "--abcd" matches the boundary "abc".
    MIME_STACK *sp = state->stack;
    while (sp && !(len >= sp->bound_len + 2 && memcmp(text + 2, sp->boundary, sp->bound_len) == 0))
        sp = sp->next;
    if (sp == nullptr)
        return;
    // A match on an outer level ends all levels inside it, even when their closing boundaries
    // never came. The matched level itself stays valid.
    while (state->stack != sp)
        mime_state_pop(state);
    ssize_t bl = sp->bound_len;
    // For the boundary "outer" (length 5), "--outer--" has length 9 = 5 + 4 and dashes at
    // positions 7 and 8, so it closes the level. Plain "--outer" starts the next part.
    if (len >= bl + 4 && text[bl + 2] == '-' && text[bl + 3] == '-') {
        // This frees the level sp points to, so nothing after it in this branch may use sp.
        mime_state_pop(state);
        set_mime_state(state, MIME_ST_BODY, MIME_CT_OTHER, MIME_SUB_OTHER, MIME_ENC_7BIT,
                       MIME_ENC_7BIT);
    } else {
        set_mime_state(state, MIME_ST_MULTIPART, sp->def_ctype, sp->def_stype, MIME_ENC_7BIT,
                       MIME_ENC_7BIT);
    }
}

// Leaves out "=", which introduces an escape, along with control characters other than tab and
// everything above "~". The argument must come from an unsigned char.
bool qp_literal(int ch) {
    return ch == '\t' || (ch >= ' ' && ch <= '<') || (ch >= '>' && ch <= '~');
}

// Passes out one finished output line as a complete record, even in the middle of a long input
// line, and empties the buffer for the next one.
void qp_flush(MIME_STATE *state) {
    VSTRING *buf = state->output_buffer;
    body_out(state, REC_TYPE_NORM, vstring_str(buf), VSTRING_LEN(buf));
    VSTRING_RESET(buf);
}

void qp_add_hex(VSTRING *buf, int ch) {
    static const char hex[] = "0123456789ABCDEF";
    VSTRING_ADDCH(buf, '=');
    VSTRING_ADDCH(buf, hex[(ch >> 4) & 0xf]);
    VSTRING_ADDCH(buf, hex[ch & 0xf]);
}

// Quoted-printable output; the buffer holds the current output line,
// which an L record leaves open for the next record.
void qp_encode(MIME_STATE *state, int rec_type, const char *text, ssize_t len) {
    VSTRING *buf = state->output_buffer;

    for (ssize_t n = 0; n < len; ++n) {
        int ch = static_cast<unsigned char>(text[n]);
        // The check comes before each character, so a soft break is made only when more text
        // follows. At worst, 72 characters plus an escape of 3 make 75, and the "=" of the break
        // brings the line to 76.
        if (VSTRING_LEN(buf) > qp_line_limit) {
            VSTRING_ADDCH(buf, '=');
            qp_flush(state);
        }
        if (qp_literal(ch))
            VSTRING_ADDCH(buf, ch);
        else
            qp_add_hex(buf, ch);
    }
    if (rec_type == REC_TYPE_NORM) {
        // Trailing white space may be stripped in transit: encode it.
        ssize_t last = VSTRING_LEN(buf) - 1;
        // Looks at the buffer, not at the record, so a blank left by an earlier partial record is
        // also caught when an empty record completes the line.
        if (last >= 0 && (vstring_str(buf)[last] == ' ' || vstring_str(buf)[last] == '\t')) {
            int ch = vstring_str(buf)[last];
            vstring_truncate(buf, last);
            qp_add_hex(buf, ch);
        }
        qp_flush(state);
    }
}

// The 8-bit check applies only to parts that are declared, or default to, 7bit, and runs before
// the boundary test can replace the encoding of the current part.
void body_text(MIME_STATE *state, int rec_type, const char *text, ssize_t len) {
    if ((state->static_flags & MIME_OPTION_REPORT_8BIT_BODY) &&
        state->curr_encoding == MIME_ENC_7BIT && (state->err_flags & MIME_FAULT_8BIT_BODY) == 0 &&
        has_8bit(text, len))
        report(state, MIME_FAULT_8BIT_BODY, text, len);
    // Must precede the choice below. A matching line resets the domain to 7bit, so the boundary
    // itself is passed out unencoded even at the end of a part that is being converted.
    boundary_test(state, text, len);
    if ((state->static_flags & MIME_OPTION_DOWNGRADE) && state->curr_domain != MIME_ENC_7BIT)
        qp_encode(state, rec_type, text, len);
    else
        body_out(state, rec_type, text, len);
}

const MIME_STATE_DETAIL *find_detail(int error_code, const char *myname) {
    // Zero and codes that match no entry are caller errors and panic, so a returned pointer is
    // never null.
    if (error_code == 0)
        msg_panic("%s: there is no error", myname);
    for (const MIME_STATE_DETAIL &detail : mime_err_detail)
        if (detail.code & error_code)
            return &detail;
    msg_panic("%s: unknown error code %d", myname, error_code);
}

} // namespace

// Each callback may be null, in which case that kind of output is skipped. The context pointer is
// handed back in every call and is not freed by mime_state_free.
MIME_STATE *mime_state_alloc(int flags, MIME_STATE_HEAD_OUT head_out_fn,
                             MIME_STATE_ANY_END head_end, MIME_STATE_BODY_OUT body_out_fn,
                             MIME_STATE_ANY_END body_end, MIME_STATE_ERR_PRINT err_print,
                             void *context) {
    MIME_STATE *state = static_cast<MIME_STATE *>(mymalloc(sizeof(*state)));

    *state = {};
    // Content that declares nothing is treated as text/plain in 7bit.
    set_mime_state(state, MIME_ST_PRIMARY, MIME_CT_TEXT, MIME_SUB_PLAIN, MIME_ENC_7BIT,
                   MIME_ENC_7BIT);
    state->output_buffer = vstring_alloc(100);
    state->prev_rec_type = 0;
    // The first push brings this to 0. With a depth limit of 2, levels 0, 1 and 2 are accepted,
    // which is three boundaries on the stack.
    state->nesting_level = -1;
    state->stack = nullptr;
    state->token_buffer = vstring_alloc(1);
    state->err_flags = 0;
    state->head_offset = state->body_offset = 0;
    state->static_flags = flags;
    state->head_out = head_out_fn;
    state->head_end = head_end;
    state->body_out = body_out_fn;
    state->body_end = body_end;
    state->err_print = err_print;
    state->app_context = context;
    return state;
}

// Levels may still be stacked when closing boundaries were missing, so they are popped first.
// Nothing pending is passed out here: the caller has to send a non-text record beforehand. The
// null result lets the caller clear its pointer in one assignment.
MIME_STATE *mime_state_free(MIME_STATE *state) {
    vstring_free(state->output_buffer);
    while (state->stack)
        mime_state_pop(state);
    vstring_free(state->token_buffer);
    myfree(state);
    return nullptr;
}

// Takes one record at a time. A header is held back until the next record shows that it is
// complete, so it is passed out one call late; a non-text record forces out what is pending and
// ends the body.
int mime_state_update(MIME_STATE *state, int rec_type, const char *text, ssize_t len) {
    // A pending partial line is completed before the content ends.
    if (!is_text(rec_type) && state->prev_rec_type == REC_TYPE_CONT)
        mime_state_update(state, REC_TYPE_NORM, "", 0);

    switch (state->curr_state) {
    case MIME_ST_PRIMARY:
    case MIME_ST_MULTIPART:
    case MIME_ST_NESTED:
        if (VSTRING_LEN(state->output_buffer) > 0) {
            // The previous record left its line open, so this text joins it directly, whatever it
            // looks like. This has to be tested before folding, or a blank at the split would be
            // taken for a new line.
            if (is_text(rec_type) && state->prev_rec_type == REC_TYPE_CONT) {
                header_append(state, text, len, false);
                state->prev_rec_type = rec_type;
                return state->err_flags;
            }
            // A folded line belongs to the pending header and keeps its line break and leading
            // blank in the buffer.
            if (is_text(rec_type) && len > 0 && (text[0] == ' ' || text[0] == '\t')) {
                header_append(state, text, len, true);
                state->prev_rec_type = rec_type;
                return state->err_flags;
            }
            // The pending header is finished, but the current record has not been used yet and is
            // examined next.
            header_complete(state, len);
        }
        if (is_text(rec_type)) {
            ssize_t name_len = is_header_buf(text, len);
            if (name_len > 0) {
                header_begin(state, text, len, name_len);
                state->prev_rec_type = rec_type;
                return state->err_flags;
            }
        }
        // The record that ends the headers is also the first one of what follows, so it falls
        // through and is passed out or signaled as body.
        header_block_end(state, rec_type, len);
        [[fallthrough]];
    case MIME_ST_BODY:
        // The state may already be a header state again, after the empty line before a nested
        // message. That line still goes out as body text.
        if (is_text(rec_type))
            body_text(state, rec_type, text, len);
        else if (state->body_end)
            state->body_end(state->app_context);
        state->prev_rec_type = rec_type;
        return state->err_flags;
    default:
        msg_panic("mime_state_update: unknown state: %d", state->curr_state);
    }
}

// Accepts the flags returned by mime_state_update, but not 0, so the caller must check for an
// error first.
const char *mime_state_error(int error_code) {
    return find_detail(error_code, "mime_state_error")->text;
}

const MIME_STATE_DETAIL *mime_state_detail(int error_code) {
    return find_detail(error_code, "mime_state_detail");
}
