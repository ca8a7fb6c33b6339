// quote_821_local.cpp - SMTP form of a local part.
#include "quote_821_local.h"

#include <cstring>

VSTRING *quote_821_local_flags(VSTRING *dst, const char *addr, int flags) {
    const char *at = strrchr(addr, '@');
    const char *end = at ? at : addr + strlen(addr);
    const char *rest = addr;

    if (!(flags & QUOTE_OPT_APPEND))
        VSTRING_RESET(dst);
    if (quote_local_needs_quotes(addr, end, flags)) {
        VSTRING_ADDCH(dst, '"');
        for (const char *cp = addr; cp < end; cp++) {
            unsigned char ch = static_cast<unsigned char>(*cp);

            if (ch == '\r' || ch == '\n' || ch == '"' || ch == '\\' ||
                (ch >= 128 && !(flags & QUOTE_OPT_8BIT)))
                VSTRING_ADDCH(dst, '\\');
            VSTRING_ADDCH(dst, ch);
        }
        VSTRING_ADDCH(dst, '"');
        rest = end;
    }
    VSTRING_TERMINATE(dst);
    return vstring_strcat(dst, rest);
}
