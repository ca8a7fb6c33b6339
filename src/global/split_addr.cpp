// split_addr.cpp - address extensions under recipient_delimiter.
#include "split_addr.h"

#include "mail_addr.h"
#include "mail_params.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstring>
#include <strings.h>

namespace {

// Whether the local part, or its text before the first delimiter, is name.
bool is_role(const char *localpart, size_t base_len, const char *name) {
    // The whole-string test catches names that contain the delimiter: "MAILER-DAEMON" with '-' has
    // base_len 6, too short for the second test. The length check there stops "post+x" from
    // passing as a prefix of "postmaster".
    return strcasecmp(localpart, name) == 0 ||
           (strlen(name) == base_len && strncasecmp(localpart, name, base_len) == 0);
}

// Role addresses (with or without an extension) and list owner addresses
// are never split: "postmaster+x" stays one mailbox name.
bool is_unsplittable(const char *localpart, int delimiter) {
    const char *delim = strchr(localpart, delimiter);
    size_t base_len = delim ? size_t(delim - localpart) : strlen(localpart);

    if (is_role(localpart, base_len, MAIL_ADDR_POSTMASTER) ||
        is_role(localpart, base_len, MAIL_ADDR_MAIL_DAEMON) ||
        is_role(localpart, base_len, var_double_bounce_sender))
        return true;
    if (delimiter == '-' && var_ownreq_special) {
        constexpr const char owner[] = "owner-";
        constexpr const char request[] = "-request";
        size_t len = strlen(localpart);
        if (strncasecmp(localpart, owner, sizeof(owner) - 1) == 0)
            return true;
        // "-request" is 8 characters, so a name must come before it; "list-request" (12) is
        // compared from offset 4.
        if (len > 8 && strcasecmp(localpart + len - (sizeof(request) - 1), request) == 0)
            return true;
    }
    return false;
}

} // namespace

// Splits in place at the first delimiter: "user+foo+bar" becomes "user", and the result "foo+bar"
// points into the same buffer. On nullptr the buffer is unchanged.
char *split_addr(char *localpart, int delimiter) {
    // A zero delimiter must leave here, because strchr() would match the terminator and the result
    // would point past the string.
    if (delimiter == 0 || *localpart == delimiter || is_unsplittable(localpart, delimiter))
        return nullptr;
    char *cp = strchr(localpart, delimiter);
    if (cp == nullptr)
        return nullptr;
    *cp = 0;
    return cp + 1;
}

// The result and *extension are new strings that the caller frees with myfree(); the extension
// keeps its delimiter, as in "+foo".
char *strip_addr(const char *full, char **extension, int delimiter) {
    if (extension)
        *extension = nullptr;
    if (delimiter == 0 || strchr(full, delimiter) == nullptr)
        return nullptr;

    char *localpart = mystrdup(full);
    // With the domain cut off, a delimiter in it can't split: "user@dom+x" gives nullptr.
    char *ratsign = strrchr(localpart, '@');
    if (ratsign)
        *ratsign = 0;
    char *ext = split_addr(localpart, delimiter);
    char *result = nullptr;
    if (ext != nullptr) {
        if (extension) {
            char delim[2] = {static_cast<char>(delimiter), 0};
            *extension = concatenate(delim, ext, static_cast<char *>(nullptr));
        }
        // The copy has lost its '@', so the domain is taken from full.
        const char *domain = strrchr(full, '@');
        result = concatenate(localpart, domain ? domain : "", static_cast<char *>(nullptr));
    }
    myfree(localpart);
    return result;
}
