// quote_822_local.cpp - header form of a local part, and back.
#include "quote_822_local.h"

#include "quote_local_private.h"

#include <cstring>

namespace {

// The end of a leading source route ("@a,@b:" ends after the colon), or
// mbox itself when there is none.
const char *skip_route(const char *mbox) {
    if (*mbox == '@') {
        if (const char *colon = strchr(mbox, ':'))
            return colon + 1;
    }
    return mbox;
}

const char *local_end(const char *local) {
    const char *at = strrchr(local, '@');
    return at ? at : local + strlen(local);
}

} // namespace

VSTRING *quote_822_local_flags(VSTRING *dst, const char *mbox, int flags) {
    const char *local = skip_route(mbox);
    const char *end = local_end(local);
    const char *rest = mbox;

    if (!(flags & QUOTE_OPT_APPEND))
        VSTRING_RESET(dst);
    if (quote_local_needs_quotes(local, end, flags)) {
        vstring_memcat(dst, mbox, local - mbox);
        // A line feed stays as it is: folding may put one inside a header.
        quote_local_append(dst, local, end, flags, false);
        rest = end;
    }
    VSTRING_TERMINATE(dst);
    return vstring_strcat(dst, rest);
}

VSTRING *unquote_822_local(VSTRING *dst, const char *mbox) {
    const char *local = skip_route(mbox);
    const char *end = local_end(local);

    vstring_strncpy(dst, mbox, local - mbox);
    for (const char *cp = local; cp < end; cp++) {
        if (*cp == '"')
            continue;
        if (*cp == '\\') {
            if (++cp >= end)
                break;
        }
        VSTRING_ADDCH(dst, *cp);
    }
    VSTRING_TERMINATE(dst);
    return vstring_strcat(dst, end);
}
