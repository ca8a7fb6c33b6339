// dict_nis.cpp - the "nis" table type: yp_match in the default domain.
#include "dict_nis.h"

#include "dict_nis_private.h"
#include "dict_private.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstring.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

namespace {

// The DICT comes first so that the functions below can cast the caller's pointer to the whole
// struct.
struct DICT_NIS {
    DICT dict;
    VSTRING *val_buf; // the last answer, null until needed
};

const char dict_nis_disabled[] = "";
// Shared by all tables of this type. Lookups read it without a null check, so after
// dict_nis_forget_domain an open has to come before the next lookup.
char *dict_nis_domain; // null until the first open

// Indexed by the library's error code, so the order matters. Entry 0 is null because 0 means
// success.
constexpr const char *nis_error_text[] = {
    nullptr,
    "args to function are bad",
    "RPC failure - domain has been unbound",
    "can't bind to server on this domain",
    "no such map in server's domain",
    "no such key in map",
    "internal yp server or client error",
    "resource allocation failure",
    "no more records in map database",
    "can't communicate with portmapper",
    "can't communicate with ypbind",
    "can't communicate with ypserv",
    "local domain name not set",
    "yp database is bad",
    "yp version mismatch",
    "access violation",
    "database busy",
};

const char *dict_nis_strerror(int err) {
    // With 17 entries, codes 1 to 16 have a text: 16 gives "database busy", while 0, 17 and
    // negative codes get the general answer.
    if (err > 0 && err < static_cast<int>(std::size(nis_error_text)))
        return nis_error_text[err];
    return "unknown NIS lookup error";
}

void dict_nis_init() {
    const char *myname = "dict_nis_init";
    char *domain = nullptr;

    if (dict_nis_client.get_default_domain(&domain) != 0 || domain == nullptr || *domain == 0 ||
        strcasecmp(domain, "(none)") == 0) {
        // Copied to the heap like a real name, so that dict_nis_forget_domain can free either one.
        dict_nis_domain = mystrdup(dict_nis_disabled);
        msg_warn("%s: NIS domain name not set - NIS lookups disabled", myname);
    } else {
        dict_nis_domain = mystrdup(domain);
    }
    if (msg_verbose)
        msg_info("%s: NIS domain %s", myname, dict_nis_domain);
}

// One yp_match of key in len bytes. The library's answer is malloc'd:
// it is copied into the table's buffer, cut to the length delivered, and
// freed. Returns the library's error code.
int dict_nis_match(DICT_NIS *dp, const char *key, size_t len) {
    char *value = nullptr;
    int value_len = 0;
    int err = dict_nis_client.match(dict_nis_domain, dp->dict.name, key, static_cast<int>(len),
                                    &value, &value_len);
    if (err == 0) {
        if (dp->val_buf == nullptr)
            dp->val_buf = vstring_alloc(10);
        // A success without a value is stored as an empty string, so a found key never looks like
        // a missing one.
        vstring_strncpy(dp->val_buf, value ? value : "", value ? value_len : 0);
    }
    free(value);
    return err;
}

const char *dict_nis_lookup(DICT *dict, const char *key) {
    DICT_NIS *dp = reinterpret_cast<DICT_NIS *>(dict);
    int err = YPERR_KEY;

    dict->error = DICT_ERR_NONE;
    if (*dict_nis_domain == 0)
        return nullptr;
    if ((dict->flags & (DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL)) == 0)
        msg_panic("dict_nis_lookup: no DICT_FLAG_TRY1NULL | DICT_FLAG_TRY0NULL flag");
    key = dict_fixed_key(dict, key);
    size_t len = strlen(key);

    // Maps differ in whether keys include the null byte. For "root" the first try sends 5 bytes
    // and the second 4. The form that answers first is kept and the other flag dropped, which
    // saves later lookups a request.
    if (dict->flags & DICT_FLAG_TRY1NULL) {
        if ((err = dict_nis_match(dp, key, len + 1)) == 0) {
            dict->flags &= ~DICT_FLAG_TRY0NULL;
            // The answer lives in the table's buffer, so the next successful lookup overwrites it
            // and closing the table frees it.
            return vstring_str(dp->val_buf);
        }
    }
    if (dict->flags & DICT_FLAG_TRY0NULL) {
        if ((err = dict_nis_match(dp, key, len)) == 0) {
            dict->flags &= ~DICT_FLAG_TRY1NULL;
            return vstring_str(dp->val_buf);
        }
    }
    // A missing key is an ordinary result: null with the error clear. Other codes are logged and
    // set the retry error, so that callers don't take an outage for an absent entry.
    if (err != YPERR_KEY) {
        msg_warn("lookup %s, NIS domain %s, map %s: %s", key, dict_nis_domain, dict->name,
                 dict_nis_strerror(err));
        dict->error = DICT_ERR_RETRY;
    }
    return nullptr;
}

void dict_nis_close(DICT *dict) {
    DICT_NIS *dp = reinterpret_cast<DICT_NIS *>(dict);
    if (dp->val_buf)
        vstring_free(dp->val_buf);
    dict_free(dict);
}

} // namespace

void dict_nis_forget_domain(void) {
    if (dict_nis_domain) {
        myfree(dict_nis_domain);
        dict_nis_domain = nullptr;
    }
}

DICT *dict_nis_open(const char *map, int open_flags, int dict_flags) {
    // Checked before the domain is looked up, so a refused open leaves the shared state alone.
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        return dict_surrogate(DICT_TYPE_NIS, map, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY access mode", DICT_TYPE_NIS, map);
    if (dict_nis_domain == nullptr)
        dict_nis_init();

    auto *dp = reinterpret_cast<DICT_NIS *>(dict_alloc(DICT_TYPE_NIS, map, sizeof(DICT_NIS)));
    dp->dict.lookup = dict_nis_lookup;
    dp->dict.close = dict_nis_close;
    dp->val_buf = nullptr;
    // A caller that already knows the key form can pass one flag and it is kept; otherwise both
    // are tried. At least one must be set, or the lookup panics.
    if ((dict_flags & (DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL)) == 0)
        dict_flags |= DICT_FLAG_TRY0NULL | DICT_FLAG_TRY1NULL;
    return dict_system_open_done(&dp->dict, dict_flags);
}
