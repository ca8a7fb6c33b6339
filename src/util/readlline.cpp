// readlline.cpp - logical lines.
#include "readlline.h"

#include "msg.h"
#include "stringops.h"
#include "vstring_get_private.h"

#include <climits>

namespace {

// Drops the text from start on when it is blank or a comment.
void drop_if_blank_or_comment(VSTRING *buf, ssize_t start) {
    const char *cp = vstring_str(buf) + start;
    const char *end = vstring_end(buf);

    while (cp < end && ascii_isspace(static_cast<unsigned char>(*cp)))
        cp++;
    if (cp == end || *cp == '#')
        VSTRING_AT_OFFSET(buf, start);
}

// Appends one physical line without its newline; returns the byte that
// ended it ('\n' or VSTREAM_EOF).
int append_physical_line(VSTRING *buf, VSTREAM *fp, int *lineno) {
    int ch = vstring_get_append(buf, fp, '\n', SSIZE_MAX, false);

    if (ch == '\n' && lineno)
        *lineno += 1;
    return ch;
}

// Whether the next input byte continues the current logical line: white
// space (a newline included) or a comment; the byte stays in the stream.
bool next_line_continues(VSTREAM *fp) {
    int ch = VSTREAM_GETC(fp);

    if (ch == VSTREAM_EOF)
        return false;
    VSTREAM_UNGETC(fp, ch);
    return ch == '#' || ascii_isspace(ch);
}

} // namespace

VSTRING *readlline(VSTRING *buf, VSTREAM *fp, int *lineno) {
    for (;;) {
        VSTRING_RESET(buf);
        for (;;) {
            ssize_t start = VSTRING_LEN(buf);
            int end_ch = append_physical_line(buf, fp, lineno);
            drop_if_blank_or_comment(buf, start);
            if (end_ch == VSTREAM_EOF)
                break;
            if (VSTRING_LEN(buf) > 0 && !next_line_continues(fp))
                break;
        }
        VSTRING_TERMINATE(buf);

        const char *text = vstring_str(buf);
        if (VSTRING_LEN(buf) > 0 && ascii_isspace(static_cast<unsigned char>(*text))) {
            msg_warn("%s: logical line must not start with whitespace: \"%.30s%s\"",
                     VSTREAM_PATH(fp), text, VSTRING_LEN(buf) > 30 ? "..." : "");
            continue;
        }
        return VSTRING_LEN(buf) > 0 ? buf : nullptr;
    }
}
