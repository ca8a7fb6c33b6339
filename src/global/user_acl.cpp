// user_acl.cpp - user access lists of the local commands.
#include "user_acl.h"

#include "match_list.h"
#include "mypwd.h"
#include "vstring.h"

#include <cstring>

const char *check_user_acl_byuid(const char *acl, uid_t uid) {
    static VSTRING *who;

    // A static table matches any name.
    if (strncmp(acl, "static:", 7) == 0)
        return nullptr;

    struct mypasswd *mypwd = mypwuid(uid);
    // An id without a password entry is matched, and reported, as
    // "unknown".
    const char *name = mypwd ? mypwd->pw_name : "unknown";
    MATCH_LIST *list = match_list_init(MATCH_FLAG_NONE, acl, 1, match_string);
    const char *result = nullptr;

    if (!match_list_match(list, name)) {
        if (who == nullptr)
            who = vstring_alloc(10);
        vstring_strcpy(who, name);
        result = vstring_str(who);
    }
    match_list_free(list);
    if (mypwd != nullptr)
        mypwfree(mypwd);
    return result;
}
