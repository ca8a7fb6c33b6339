// mac_parse.cpp - split a text into literal pieces and $name references.
#include "mac_parse.h"

#include "msg.h"
#include "stringops.h"

namespace {

bool is_name_char(int ch) {
    return ascii_isalnum(ch) || ch == '_';
}

// The buffer is terminated before the call, since the action reads it as a string, and emptied
// after it, so the next piece starts clean even if the action wrote to the buffer.
int deliver_piece(int type, VSTRING *buf, MAC_PARSE_FN action, void *context) {
    VSTRING_TERMINATE(buf);
    int status = action(type, buf, context);
    VSTRING_RESET(buf);
    return status;
}

} // namespace

int mac_parse(const char *value, MAC_PARSE_FN action, void *context) {
    VSTRING *buf = vstring_alloc(1);
    int status = MAC_PARSE_OK;
    const char *vp = value;

    if (msg_verbose > 1)
        msg_info("%s: %s", "mac_parse", value);

    while (*vp != 0) {
        if (*vp != '$') {
            VSTRING_ADDCH(buf, *vp++);
            continue;
        }
        // A doubled dollar joins the text being collected, so "$$name" arrives as the single text
        // piece "$name".
        if (vp[1] == '$') {
            VSTRING_ADDCH(buf, '$');
            vp += 2;
            continue;
        }
        // Pending text goes out before the reference to keep the pieces in source order; empty
        // text is not delivered.
        if (VSTRING_LEN(buf) > 0)
            status |= deliver_piece(MAC_PARSE_TEXT, buf, action, context);
        vp += 1;
        if (*vp == '{' || *vp == '(') {
            int open_ch = *vp;
            int close_ch = open_ch == '{' ? '}' : ')';
            const char *end = vp + 1;
            // Only the kind of bracket that opened the reference is counted. In "${a{b}c(d}e" the
            // depth goes 1, 2, 1, 0 and the "(" is plain content.
            for (int depth = 1; *end != 0; end++) {
                if (*end == open_ch)
                    depth++;
                else if (*end == close_ch && --depth == 0)
                    break;
            }
            if (*end == 0) {
                msg_warn("truncated macro reference: \"%s\"", value);
                status |= MAC_PARSE_FAILED;
            }
            // The status may also hold a failure that an earlier action returned, so this test is
            // wider than the truncation above.
            if (status & MAC_PARSE_FAILED)
                break;
            vstring_memcat(buf, vp + 1, end - vp - 1);
            vp = end + 1;
        } else {
            const char *end = vp;
            while (is_name_char(static_cast<unsigned char>(*end)))
                end++;
            vstring_memcat(buf, vp, end - vp);
            vp = end;
        }
        // Reached for "${}", for "$-" and for a "$" at the end of the text.
        if (VSTRING_LEN(buf) == 0) {
            msg_warn("empty macro name: \"%s\"", value);
            status |= MAC_PARSE_FAILED;
            break;
        }
        status |= deliver_piece(MAC_PARSE_REF, buf, action, context);
    }
    if (VSTRING_LEN(buf) > 0 && (status & MAC_PARSE_FAILED) == 0)
        status |= deliver_piece(MAC_PARSE_TEXT, buf, action, context);
    vstring_free(buf);
    return status;
}
