// fullname.cpp - the full name of the real user.
#include "fullname.h"

#include "fullname_private.h"
#include "safe.h"
#include "stringops.h"

#include <pwd.h>
#include <unistd.h>

// Copies up to the first separator and replaces each '&' by the login name with a capital: "Super
// &,desk 2" with login "root" gives "Super Root".
const char *fullname_from_gecos(VSTRING *buf, const char *gecos, const char *login) {
    VSTRING_RESET(buf);
    for (const char *cp = gecos; *cp != 0 && *cp != ',' && *cp != ';' && *cp != '%'; cp++) {
        if (*cp != '&') {
            VSTRING_ADDCH(buf, *cp);
        } else if (*login != 0) {
            VSTRING_ADDCH(buf, ascii_toupper(static_cast<unsigned char>(*login)));
            for (const char *lp = login + 1; *lp != 0; lp++)
                VSTRING_ADDCH(buf, *lp);
        }
    }
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

const char *fullname(void) {
    // One buffer serves all calls, so a result lasts only until the next call.
    static VSTRING *result;

    if (result == nullptr)
        result = vstring_alloc(10);
    if (const char *name = safe_getenv("NAME"); name != nullptr)
        return vstring_str(vstring_strcpy(result, name));
    struct passwd *pwd = getpwuid(getuid());
    if (pwd == nullptr)
        return nullptr;
    // A missing field gives an empty name; null is returned only when the user has no entry.
    return fullname_from_gecos(result, pwd->pw_gecos ? pwd->pw_gecos : "", pwd->pw_name);
}
