// resolve_local.cpp - the test whether a domain is local.
#include "resolve_local.h"

#include "mail_params.h"
#include "match_list.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "own_inet_addr.h"
#include "scoped.h"
#include "valid_hostname.h"
#include "valid_mailhost_addr.h"
#include "vstring.h"

#include <cstring>
#include <netdb.h>

namespace {

MATCH_LIST *resolve_local_list;

// Whether "[address]" names one of our own or proxy interface addresses.
bool is_own_literal(const char *domain, size_t len) {
    // The length test comes first, because domain[len - 1] would lie before the string at length
    // 0.
    if (len < 2 || domain[0] != '[' || domain[len - 1] != ']')
        return false;
    vstring_ptr inside(vstring_alloc(len));
    vstring_strncpy(inside.get(), domain + 1, len - 2);
    const char *bare = valid_mailhost_addr(vstring_str(inside.get()), DO_GRIPE);
    struct addrinfo *res = nullptr;
    // The list in res is freed only after a successful conversion, so both early exits have
    // nothing to release.
    if (bare == nullptr || hostaddr_to_sockaddr(bare, nullptr, 0, &res) != 0)
        return false;
    bool own = own_inet_addr(res->ai_addr) || proxy_inet_addr(res->ai_addr);
    freeaddrinfo(res);
    return own;
}

} // namespace

void resolve_local_init(void) {
    // Dropping the old list lets a later call pick up a changed var_mydest, as resolve_local
    // itself builds the list just once.
    if (resolve_local_list)
        match_list_free(resolve_local_list);
    resolve_local_list = match_list_init(MATCH_FLAG_ERROR_RETURN, var_mydest, 1, match_string);
}

int resolve_local(const char *domain) {
    if (resolve_local_list == nullptr)
        resolve_local_init();

    size_t len = strlen(domain);
    // One final dot is dropped, so "here.example." is looked up as "here.example". With
    // "here.example.." a dot is left over, and the next test answers 0.
    if (len > 0 && domain[len - 1] == '.')
        len--;
    if (len == 0 || domain[len - 1] == '.')
        return 0;
    vstring_ptr name(vstring_alloc(len + 1));
    vstring_strncpy(name.get(), domain, len);

    if (match_list_match(resolve_local_list, vstring_str(name.get())))
        return 1;
    // The error counts only when nothing matched. It is passed on as it is, so a caller must tell
    // 1 from other nonzero results.
    if (resolve_local_list->error != 0)
        return resolve_local_list->error;
    return is_own_literal(domain, len) ? 1 : 0;
}
