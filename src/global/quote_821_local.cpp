// quote_821_local.cpp - SMTP form of a local part.
#include "quote_821_local.h"

#include "quote_local_private.h"

#include <cstring>

// Quotes the local part of an address where SMTP needs it, splitting at the last @ so that an
// earlier one counts as local; without an @ the whole address does.
VSTRING *quote_821_local_flags(VSTRING *dst, const char *addr, int flags) {
    const char *at = strrchr(addr, '@');
    const char *end = at ? at : addr + strlen(addr);
    const char *rest = addr;

    if (!(flags & QUOTE_OPT_APPEND))
        VSTRING_RESET(dst);
    if (quote_local_needs_quotes(addr, end, flags)) {
        quote_local_append(dst, addr, end, flags, true);
        rest = end;
    }
    VSTRING_TERMINATE(dst);
    return vstring_strcat(dst, rest);
}
