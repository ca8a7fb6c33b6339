// mail_version.cpp - the release this mail system was built from.
#include "mail_version.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstdlib>
#include <cstring>

const char *get_mail_version(void) {
    return DEF_MAIL_VERSION;
}

// A mismatch is logged and the program goes on.
void check_mail_version(const char *version_string) {
    if (strcmp(version_string, get_mail_version()) != 0)
        msg_warn("Vantrel library version mis-match: wanted %s, found %s", version_string,
                 get_mail_version());
}

namespace {

// A whole-text decimal number that fits an int, else -1.
int parse_number(const char *text) {
    // Nine digits at most: 999999999 fits a 32-bit int, while ten digits could overflow in atoi().
    if (!alldig(text) || strlen(text) > 9)
        return -1;
    return atoi(text);
}

// Cuts text into pieces in place, so it needs a writable copy. Returns null on success, else the
// reason as a string constant. On failure mp may already own a program name, which the caller must
// free.
const char *fill_version(MAIL_VERSION *mp, char *text) {
    char *rest = split_at(text, '-');

    if (rest == nullptr || *text == 0)
        return "no program name";
    mp->program = mystrdup(text);

    // Cut at the first dot before testing rest, so that "prog-1" is reported for its missing minor
    // part.
    char *minor = split_at(rest, '.');
    if (*rest == 0)
        return "missing major version";
    if (minor == nullptr || *minor == 0)
        return "missing minor version";
    if ((mp->major = parse_number(rest)) < 0)
        return "bad major version";

    // The minor number ends at "." (a patch level) or "-" (a snapshot).
    size_t minor_len = strcspn(minor, ".-");
    // Keep the separator before it is overwritten; it decides how the tail is read. For
    // "2-20250601" the length is 1, the minor number "2" and the tail "20250601".
    char separator = minor[minor_len];
    minor[minor_len] = 0;
    if ((mp->minor = parse_number(minor)) < 0)
        return "bad minor version";

    char *tail = minor + minor_len + (separator ? 1 : 0);
    if (separator == '.') {
        if ((mp->patch = parse_number(tail)) < 0)
            return "bad patchlevel";
        return nullptr;
    }
    if (separator == 0 || *tail == 0)
        return "missing snapshot field";
    // A snapshot has no patch level; -1 marks that.
    mp->patch = -1;
    mp->snapshot = mystrdup(tail);
    return nullptr;
}

} // namespace

MAIL_VERSION *mail_version_parse(const char *version_string, const char **why) {
    MAIL_VERSION *mp = static_cast<MAIL_VERSION *>(mymalloc(sizeof(*mp)));
    char *text = mystrdup(version_string);

    *mp = MAIL_VERSION{.program = nullptr, .major = 0, .minor = 0, .patch = 0, .snapshot = nullptr};
    // The fields were cleared first, so mail_version_free() can release a half-filled result.
    const char *error = fill_version(mp, text);
    // The strings in mp are copies, so the cut-up text can go.
    myfree(text);
    if (error != nullptr) {
        mail_version_free(mp);
        *why = error;
        return nullptr;
    }
    return mp;
}

void mail_version_free(MAIL_VERSION *mp) {
    if (mp->program)
        myfree(mp->program);
    if (mp->snapshot)
        myfree(mp->snapshot);
    myfree(mp);
}
