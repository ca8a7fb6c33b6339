// smtp_reply_footer.cpp - further lines appended to an SMTP reply.

#include "smtp_reply_footer.h"

#include "dsn_util.h"
#include "msg.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

bool is_reply_line(const char *line, size_t len) {
    // The length is tested first, so the four characters can be read. A bare "250" without a
    // separator is refused.
    return len >= 4 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
           isdigit((unsigned char)line[2]) && (line[3] == ' ' || line[3] == '-');
}

// Turns every line from start on into a continuation line; false when a
// line is not a reply line.
bool mark_continued(char *reply, size_t len) {
    // pos may equal len, so an empty reply, or an empty line at the end, is still examined and
    // refused.
    for (size_t pos = 0; pos <= len;) {
        const char *eol = static_cast<const char *>(memmem(reply + pos, len - pos, "\r\n", 2));
        size_t line_len = eol ? (size_t)(eol - (reply + pos)) : len - pos;
        if (!is_reply_line(reply + pos, line_len))
            return false;
        // "250 2.0.0 Ok" becomes "250-2.0.0 Ok", because more lines will follow it.
        reply[pos + 3] = '-';
        if (eol == nullptr)
            break;
        pos += line_len + 2;
    }
    return true;
}

} // namespace

int smtp_reply_footer(VSTRING *buffer, ssize_t start, const char *template_text, const char *filter,
                      MAC_EXP_LOOKUP_FN lookup, void *context) {
    const char *myname = "smtp_reply_footer";

    if (start < 0 || start > VSTRING_LEN(buffer))
        msg_panic("%s: bad start: %ld", myname, (long)start);
    if (*template_text == 0)
        msg_panic("%s: empty template", myname);

    // Anything after an embedded NUL is not part of the reply.
    VSTRING_TERMINATE(buffer);
    size_t len = strlen(vstring_str(buffer) + start);
    char *reply = vstring_str(buffer) + start;
    bool crlf_at_end = len >= 2 && reply[len - 2] == '\r' && reply[len - 1] == '\n';
    // The final CR LF is taken off so that the new lines can be joined on, and is put back at the
    // end only if it was there.
    if (crlf_at_end)
        len -= 2;
    vstring_truncate(buffer, start + (ssize_t)len);
    VSTRING_TERMINATE(buffer);
    if (!mark_continued(reply, len))
        return -1;

    // The code and the status are copied before anything is appended: growing the buffer may move
    // it, and reply would then point to freed memory.
    std::string code(reply, 3);
    // Only the first line is searched for an enhanced status code. If it has none, dsn stays empty
    // and the added lines carry just the reply code.
    ssize_t dsn_len = dsn_valid(reply + 4);
    std::string dsn(reply + 4, dsn_len > 0 ? (size_t)dsn_len : 0);

    std::string_view rest(template_text);
    for (;;) {
        // The separator is a backslash followed by the letter n, not a newline character. For a
        // 250 reply without a status code, a template of "a", separator, "b" adds "250-a" and "250
        // b"; only the last line gets the space that ends a reply.
        size_t split = rest.find("\\n");
        bool last = split == std::string_view::npos;
        std::string piece(rest.substr(0, split));
        vstring_sprintf_append(buffer, "\r\n%s%c", code.c_str(), last ? ' ' : '-');
        if (!dsn.empty())
            vstring_sprintf_append(buffer, "%s ", dsn.c_str());
        // Without the flag the expansion would start the buffer over and lose the reply. Because
        // the template was split beforehand, a separator inside an expanded value does not start a
        // new line.
        mac_expand(buffer, piece.c_str(), MAC_EXP_FLAG_NO_RESET, filter, lookup, context);
        if (last)
            break;
        rest.remove_prefix(split + 2);
    }
    if (crlf_at_end)
        vstring_strcat(buffer, "\r\n");
    return 0;
}

const char *smtp_reply_localtime(void) {
    // Shared by all calls, so a caller that needs the text beyond the next call must copy it.
    static char buf[64];
    time_t now;
    struct tm tm_buf;

    if (time(&now) == (time_t)-1 || localtime_r(&now, &tm_buf) == nullptr)
        msg_fatal("time lookup failed: %m");
    strftime(buf, sizeof(buf), "%b %d %H:%M:%S", &tm_buf);
    return buf;
}
