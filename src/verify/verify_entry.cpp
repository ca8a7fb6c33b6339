// verify_entry.cpp - parsing and formatting of verification cache values.
#include "verify_entry.h"

#include "vstring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_status = 3;

// One all-digit field ended by ":" (the last one also by the end of the
// value); advances *cp past the colon.
bool digit_field(const char **cp, long *out, bool last = false) {
    const char *start = *cp;
    const char *end = start;
    while (isdigit(static_cast<unsigned char>(*end)))
        end++;
    if (end == start || (*end != ':' && !(last && *end == 0)))
        return false;
    errno = 0;
    *out = strtol(start, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *cp = *end ? end + 1 : end;
    return true;
}

} // namespace

int verify_entry_parse(const char *value, VERIFY_ENTRY *entry) {
    const char *cp = value;
    long status;
    if (!digit_field(&cp, &status) || !digit_field(&cp, &entry->probed) ||
        !digit_field(&cp, &entry->updated, true) || status > max_status ||
        (entry->probed == 0 && entry->updated == 0))
        return -1;
    entry->status = static_cast<int>(status);
    entry->text = cp;
    return 0;
}

const char *verify_entry_format(VSTRING *buf, int status, long probed, long updated,
                                const char *text) {
    vstring_sprintf(buf, "%d:%ld:%ld:%s", status, probed, updated, text);
    return vstring_str(buf);
}

long verify_entry_leading_status(const char *value) {
    // Only the digits count: a value without them reads as 0.
    long status = 0;
    for (const char *cp = value; isdigit(static_cast<unsigned char>(*cp)); cp++)
        status = status < LONG_MAX / 10 ? status * 10 + (*cp - '0') : LONG_MAX;
    return status;
}

const char *verify_entry_key(VSTRING *buf, const char *addr) {
    vstring_strcpy(buf, addr);
    for (char *cp = vstring_str(buf); *cp; cp++)
        if (*cp == ':')
            *cp = '_';
    return vstring_str(buf);
}
