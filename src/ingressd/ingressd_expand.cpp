// ingressd_expand - reply-text macros.
#include "ingressd_expand.h"

#include "escape.h"
#include "ingressd_params.h"
#include "mac_expand.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp_reply_footer.h"
#include "vstring.h"

#include <cstring>

namespace {

// "sender"/"recipient" with an optional "_name" or "_domain" suffix; any
// other suffix is no macro (*known false).
const char *address_part(const char *addr, const char *suffix, bool *known) {
    // Holds the result for "_name"; the next such lookup overwrites it.
    static VSTRING *part;
    const char *at;

    *known = *suffix == 0 || strcmp(suffix, "_name") == 0 || strcmp(suffix, "_domain") == 0;
    if (!*known)
        return nullptr;
    if (part == nullptr)
        part = vstring_alloc(100);
    // Here the suffix is valid and *known is true, so a missing address expands to nothing and
    // causes no warning.
    if (addr == nullptr)
        return "";
    if (*suffix == 0)
        return *addr ? addr : "<>";
    at = strrchr(addr, '@');
    if (strcmp(suffix, "_name") == 0) {
        if (*addr == 0)
            return "<>";
        // An address without "@" is all name, and its domain is empty.
        vstring_strncpy(part, addr, at ? at - addr : (ssize_t)strlen(addr));
        return vstring_str(part);
    }
    return (*addr && at) ? at + 1 : "";
}

} // namespace

namespace {
// Null until ingressd_expand_init() has run; then it points into that function's static buffer.
const char *expand_filter;
}

void ingressd_expand_init(void) {
    static VSTRING *filter;

    // The buffer is allocated once, so a repeated call converts the current setting into it again.
    if (filter == nullptr)
        filter = vstring_alloc(100);
    expand_filter = vstring_str(unescape(filter, var_ingressd_exp_filter));
}

const char *ingressd_expand_filter(void) {
    return expand_filter ? expand_filter : var_ingressd_exp_filter;
}

int ingressd_expand(INGRESSD_STATE *state, VSTRING *result, const char *template_text, int flags) {
    return mac_expand(result, template_text, flags, ingressd_expand_filter(),
                      ingressd_expand_lookup, state);
}

// The values point into the session or into static buffers and are not copied.
const char *ingressd_expand_lookup(const char *name, int, void *context) {
    auto *state = static_cast<INGRESSD_STATE *>(context);
    bool known;
    const char *value;

    if (msg_verbose > 1)
        msg_info("ingressd_expand_lookup: ${%s}", name);
    if (strcmp(name, "client") == 0)
        return state->namaddr;
    if (strcmp(name, "client_address") == 0)
        return state->addr;
    if (strcmp(name, "client_port") == 0)
        return state->port;
    if (strcmp(name, "client_name") == 0)
        return state->name;
    if (strcmp(name, "reverse_client_name") == 0)
        return state->reverse_name;
    // A client that sent no HELO gives an empty value; null would mean an unknown name.
    if (strcmp(name, "helo_name") == 0)
        return state->helo_name ? state->helo_name : "";
    // Only the prefix is compared, so "sender_host" comes in here as well. address_part() rejects
    // its suffix, and control falls through to the warning at the end.
    if (strncmp(name, "sender", 6) == 0) {
        value = address_part(state->sender, name + 6, &known);
        if (known)
            return value;
    } else if (strncmp(name, "recipient", 9) == 0) {
        value = address_part(state->recipient, name + 9, &known);
        if (known)
            return value;
    } else if (strcmp(name, "server_name") == 0) {
        return var_myhostname;
    } else if (strcmp(name, "localtime") == 0) {
        return smtp_reply_localtime();
    }
    msg_warn("unknown macro name \"%s\" in expansion request", name);
    return nullptr;
}
