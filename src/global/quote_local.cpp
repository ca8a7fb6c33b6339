// quote_local.cpp - the dot-string test and quoted-string writer that the
// SMTP and header forms share.
#include "quote_flags.h"
#include "quote_local_private.h"

#include <cstring>

bool quote_local_needs_quotes(const char *start, const char *end, int flags) {
    if (start == end || *start == '.' || end[-1] == '.')
        return true;
    for (const char *cp = start; cp < end; cp++) {
        // Without the cast a byte such as 0xe9 could be negative where char is signed, and would
        // then count as a control character.
        unsigned char ch = static_cast<unsigned char>(*cp);

        if (ch == '.' && cp + 1 < end && cp[1] == '.')
            return true;
        if (ch >= 128) {
            if (!(flags & QUOTE_OPT_8BIT))
                return true;
            // An 8-bit byte that is allowed has no further test to pass.
            continue;
        }
        if (ch <= ' ' || ch == 127)
            return true;
        if (ch == '@') {
            if (!(flags & QUOTE_OPT_BARE_AT))
                return true;
            continue;
        }
        if (strchr("<>()[]\\,;:\"", ch) != nullptr)
            return true;
    }
    return false;
}

// An empty range gives just the two quotes. No NUL is written, so the caller terminates dst, as
// quote_822_local_flags() does.
void quote_local_append(VSTRING *dst, const char *start, const char *end, int flags,
                        bool escape_newline) {
    VSTRING_ADDCH(dst, '"');
    for (const char *cp = start; cp < end; cp++) {
        unsigned char ch = static_cast<unsigned char>(*cp);

        // The backslash goes in front and the byte itself is kept: 0xe9 without QUOTE_OPT_8BIT
        // becomes a backslash and 0xe9.
        if (ch == '\r' || (ch == '\n' && escape_newline) || ch == '"' || ch == '\\' ||
            (ch >= 128 && !(flags & QUOTE_OPT_8BIT)))
            VSTRING_ADDCH(dst, '\\');
        VSTRING_ADDCH(dst, ch);
    }
    VSTRING_ADDCH(dst, '"');
}
