// ingressd_resolve - the per-process cache of address resolutions and the
// fixing of address status codes for the role of the rejected address.
#include "ctable.h"
#include "ingressd_check_int.h"
#include "msg.h"
#include "mymalloc.h"
#include "rewrite_clnt.h"
#include "stringops.h"
#include "vstring.h"

#include <cstring>

namespace {

CTABLE *resolve_cache;

// Rewrites in the local context, then resolves with an empty sender; the
// recipient is folded so that spellings of one address compare equal.
void *resolve_pagein(const char *addr, void *) {
    VSTRING *query = vstring_alloc(10);
    RESOLVE_REPLY *reply = static_cast<RESOLVE_REPLY *>(mymalloc(sizeof(*reply)));

    resolve_clnt_init(reply);
    rewrite_clnt_internal(REWRITE_LOCAL, addr, query);
    resolve_clnt_query_from("", vstring_str(query), reply);
    lowercase(vstring_str(reply->recipient));
    vstring_free(query);
    return reply;
}

void resolve_pageout(void *data, void *) {
    RESOLVE_REPLY *reply = static_cast<RESOLVE_REPLY *>(data);

    resolve_clnt_free(reply);
    myfree(reply);
}

// The status of an address, by its detail digit: sender, recipient.
struct dsn_row {
    char detail;
    const char *sender;
    const char *recipient;
};

constexpr dsn_row dsn_map[] = {
    {'1', "4.1.7", "4.1.1"}, {'2', "4.1.8", "4.1.2"}, {'3', "4.1.7", "4.1.3"},
    {'4', "4.1.7", "4.1.4"}, {'5', "4.1.0", "4.1.5"}, {'6', "4.1.7", "4.1.6"},
    {'7', "4.1.7", "4.1.3"}, {'8', "4.1.8", "4.1.2"},
};
constexpr dsn_row dsn_default = {0, "4.1.0", "4.1.0"};

} // namespace

void ingressd_resolve_init(int cache_size) {
    if (resolve_cache)
        msg_panic("ingressd_resolve_init: multiple initialization");
    resolve_cache = ctable_create(cache_size, resolve_pagein, resolve_pageout, nullptr);
}

const RESOLVE_REPLY *ingressd_resolve_addr(const char *addr) {
    if (resolve_cache == nullptr)
        msg_panic("ingressd_resolve_addr: missing initialization");
    return static_cast<const RESOLVE_REPLY *>(ctable_locate(resolve_cache, addr));
}

const char *ingressd_dsn_fix(const char *status, const char *reply_class) {
    if (!ascii_isdigit(status[0]) || strncmp(status + 1, ".1.", 3) != 0)
        return status;
    const char *result = "4.0.0";
    bool sender = strcmp(reply_class, INGRESSD_NAME_SENDER) == 0;
    if (sender || strcmp(reply_class, INGRESSD_NAME_RECIPIENT) == 0) {
        const dsn_row *row = &dsn_default;
        for (const dsn_row &candidate : dsn_map)
            if (status[4] == candidate.detail && status[5] == 0)
                row = &candidate;
        result = sender ? row->sender : row->recipient;
    }
    if (strcmp(status + 1, result + 1) != 0)
        msg_info("mapping DSN status %s into %s status %c%s", status, reply_class, status[0],
                 result + 1);
    return result;
}
