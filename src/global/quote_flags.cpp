// quote_flags.cpp - the dot-string test shared by both quoting forms.
#include "quote_flags.h"

#include <cstring>

// The first byte that breaks a rule settles the answer. The empty range is tested first, because
// *start and end[-1] may be read only when there is a byte.
bool quote_local_needs_quotes(const char *start, const char *end, int flags) {
    if (start == end || *start == '.' || end[-1] == '.')
        return true;
    for (const char *cp = start; cp < end; cp++) {
        unsigned char ch = static_cast<unsigned char>(*cp);

        if (ch == '.' && cp + 1 < end && cp[1] == '.')
            return true;
        if (ch >= 128) {
            if (!(flags & QUOTE_OPT_8BIT))
                return true;
            continue;
        }
        if (ch <= ' ' || ch == 127)
            return true;
        if (ch == '@') {
            if (!(flags & QUOTE_OPT_BARE_AT))
                return true;
            continue;
        }
        // strchr() would also match a NUL, but the control character test above has already
        // returned for it.
        if (strchr("<>()[]\\,;:\"", ch) != nullptr)
            return true;
    }
    return false;
}
