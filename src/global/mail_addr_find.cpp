// mail_addr_find.cpp - table lookups of addresses.
#include "mail_addr_find.h"

#include "dict.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "resolve_local.h"
#include "scoped.h"
#include "split_addr.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr const char *myname = "mail_addr_find";

using owned_text = std::unique_ptr<char, free_with<myfree>>;

// 1 when the domain is myorigin or local, 0 when not, a negative table
// error.
int domain_is_local(const char *domain) {
    // The origin domain counts as local without a look at resolve_local, so a failing table there
    // cannot affect it.
    if (strcasecmp(domain, var_myorigin) == 0)
        return 1;
    return resolve_local(domain);
}

// The local part (before the last "@") of addr, as a new text.
owned_text local_part(const char *addr) {
    const char *ratsign = strrchr(addr, '@');
    return owned_text(ratsign ? mystrndup(addr, ratsign - addr) : mystrdup(addr));
}

} // namespace

// Tries the most specific key first: for user+foo@here these are user+foo@here, user@here,
// user+foo, user and @here. A hit or a table error ends the search, so a null result means "not
// found" only while path->error is 0. The extension is handed over, for the caller to free, just
// when a key without it matched; otherwise *extp is not written, so the caller must set it to null
// beforehand.
const char *mail_addr_find(MAPS *path, const char *address, char **extp) {
    const char *ratsign = strrchr(address, '@');
    char *ext = nullptr;
    // bare_key stays null without a delimiter or an extension, which skips the steps that would
    // repeat a key.
    owned_text bare_key(*var_rcpt_delim ? strip_addr(address, &ext, *var_rcpt_delim) : nullptr);
    owned_text saved_ext(ext);
    auto take_ext = [&]() {
        if (extp)
            *extp = saved_ext.release();
    };

    const char *result = maps_find(path, address, 0);
    if (result == nullptr && path->error == 0 && bare_key) {
        // If stripping had removed the "@", the local part and domain steps below would work on a
        // wrong key.
        if (ratsign != nullptr && strrchr(bare_key.get(), '@') == nullptr)
            msg_panic("%s: bare key botch", myname);
        if ((result = maps_find(path, bare_key.get(), DICT_FLAG_FIXED)) != nullptr)
            take_ext();
    }
    if (result == nullptr && path->error == 0 && ratsign != nullptr) {
        int local = domain_is_local(ratsign + 1);
        // A failed locality check becomes the error of the search, which also keeps the "@domain"
        // key below from being tried.
        if (local < 0) {
            path->error = local;
        } else if (local > 0) {
            result = maps_find(path, local_part(address).get(), DICT_FLAG_FIXED);
            if (result == nullptr && path->error == 0 && bare_key) {
                if ((result = maps_find(path, local_part(bare_key.get()).get(), DICT_FLAG_FIXED)) !=
                    nullptr)
                    take_ext();
            }
        }
    }
    // ratsign points at the "@" itself, so the key is "@here". Remote domains get this step too.
    if (result == nullptr && path->error == 0 && ratsign != nullptr)
        result = maps_find(path, ratsign, DICT_FLAG_FIXED);

    if (msg_verbose)
        msg_info("%s: %s -> %s", myname, address,
                 result        ? result
                 : path->error ? "(try again)"
                               : "(not found)");
    return result;
}
