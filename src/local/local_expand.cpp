// local_expand.cpp - $name expansion from the recipient's attributes.
#include "local.h"
#include "mac_expand.h"
#include "mail_params.h"

#include <cstring>

namespace {

// Carries everything through the single pointer that mac_expand() hands to its callback, and
// collects in status what the lookups noticed.
struct expand_context {
    LOCAL_STATE *state;
    USER_ATTR *usr_attr;
    int status;
};

// A null result tells mac_expand() that the name has no value, for unknown names as for unset
// attributes.
const char *local_expand_lookup(const char *name, int, void *ptr) {
    auto *ctx = static_cast<expand_context *>(ptr);
    DELIVER_ATTR &attr = ctx->state->msg_attr;
    if (strcmp(name, "user") == 0)
        return attr.user;
    if (strcmp(name, "home") == 0)
        return ctx->usr_attr->home;
    if (strcmp(name, "shell") == 0)
        return ctx->usr_attr->shell;
    if (strcmp(name, "domain") == 0)
        return attr.domain;
    if (strcmp(name, "local") == 0 || strcmp(name, "mailbox") == 0)
        return attr.local;
    if (strcmp(name, "recipient") == 0)
        return attr.rcpt.address;
    if (strcmp(name, "extension") == 0) {
        // Set as soon as the pattern asks for the extension, even if the recipient has none.
        ctx->status |= LOCAL_EXP_EXTENSION_MATCHED;
        return attr.extension;
    }
    // An empty delimiter is turned into null, so that it counts as unset.
    if (strcmp(name, "recipient_delimiter") == 0)
        return *var_rcpt_delim ? var_rcpt_delim : nullptr;
    return nullptr;
}

} // namespace

int local_expand(VSTRING *result, const char *pattern, LOCAL_STATE *state, USER_ATTR *usr_attr,
                 const char *filter) {
    expand_context ctx{state, usr_attr, 0};
    int status = mac_expand(result, pattern, MAC_EXP_FLAG_NONE, filter, local_expand_lookup, &ctx);
    // The extension bit, 4, lies above the error and undefined bits of mac_expand(), so one result
    // can carry them all.
    return status | ctx.status;
}
