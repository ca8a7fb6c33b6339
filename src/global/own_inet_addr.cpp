// own_inet_addr.cpp - the interface addresses in use, and proxy addresses.
#include "own_inet_addr.h"

#include "inet_addr_host.h"
#include "inet_addr_local.h"
#include "inet_proto.h"
#include "mail_params.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "sock_addr.h"
#include "stringops.h"

#include <cstring>
#include <netinet/in.h>

namespace {

const char *const addr_delims = ", \t\r\n";

// Set on the first call and not cleared here, so a later change of var_inet_interfaces has no
// effect on the lists.
bool saved_lists_ready;
INET_ADDR_LIST saved_addr_list;
// Parallel to saved_addr_list: entry i is the netmask of address i. Code that adds to one list
// must add to the other in the same step.
INET_ADDR_LIST saved_mask_list;

bool proxy_list_ready;
INET_ADDR_LIST saved_proxy_list;

const struct sockaddr *entry(const INET_ADDR_LIST *list, int i) {
    return reinterpret_cast<const struct sockaddr *>(&list->addrs[i]);
}

// Linear search by address. Families other than IPv4 and IPv6 are answered with false before any
// comparison, so a UNIX-domain peer simply does not match.
bool list_has(const INET_ADDR_LIST *list, const struct sockaddr *addr) {
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)
        return false;
    for (int i = 0; i < list->used; i++)
        if (sock_addr_cmp_addr(addr, entry(list, i)) == 0)
            return true;
    return false;
}

// Each word of value resolved to addresses, sorted, without duplicates.
void resolve_words(INET_ADDR_LIST *list, const char *param, const char *value) {
    // Splitting works on a private copy, so the configuration value stays whole. cp moves along as
    // words are taken, while saved keeps the start for myfree().
    char *saved = mystrdup(value);
    char *cp = saved;

    for (const char *word; (word = mystrtok(&cp, addr_delims)) != nullptr;)
        if (inet_addr_host(list, word) == 0)
            msg_fatal("config variable %s: host not found: %s", param, word);
    myfree(saved);
    inet_addr_list_uniq(list);
}

// Appends each address and its netmask at the same index. Finding none is fatal, so callers may
// rely on at least one entry.
void local_interfaces(INET_ADDR_LIST *addrs, INET_ADDR_LIST *masks) {
    if (inet_addr_local(addrs, masks, inet_proto_info()->ai_family_list) == 0)
        msg_fatal("could not find any active network interfaces");
}

// The configured addresses, each with the netmask of the interface that
// carries it.
void find_configured_addresses(void) {
    INET_ADDR_LIST wanted;
    INET_ADDR_LIST local_addrs;
    INET_ADDR_LIST local_masks;

    inet_addr_list_init(&wanted);
    inet_addr_list_init(&local_addrs);
    inet_addr_list_init(&local_masks);
    resolve_words(&wanted, VAR_INET_INTERFACES, var_inet_interfaces);
    local_interfaces(&local_addrs, &local_masks);
    for (int i = 0; i < wanted.used; i++) {
        // j outlives the loop on purpose: it is the index of the matching interface, and the same
        // index picks the netmask from local_masks below.
        int j = 0;
        while (j < local_addrs.used &&
               sock_addr_cmp_addr(entry(&wanted, i), entry(&local_addrs, j)))
            j++;
        // The search ran off the end, so the setting names an address that this host does not
        // have. The address is turned into text only for the fatal message.
        if (j == local_addrs.used) {
            MAI_HOSTADDR_STR hostaddr;
            const struct sockaddr *sa = entry(&wanted, i);
            socklen_t len =
                sa->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
            int err = sockaddr_to_hostaddr(sa, len, &hostaddr, nullptr, 0);
            if (err != 0)
                msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
            msg_fatal("parameter %s: no local interface found for %s", VAR_INET_INTERFACES,
                      hostaddr.buf);
        }
        inet_addr_list_append(&saved_addr_list, entry(&wanted, i));
        inet_addr_list_append(&saved_mask_list, entry(&local_masks, j));
    }
    inet_addr_list_free(&wanted);
    inet_addr_list_free(&local_addrs);
    inet_addr_list_free(&local_masks);
}

// Filters address and mask together to keep the two saved lists in step. If no interface has a
// loopback address, both stay empty.
void keep_loopback_addresses(void) {
    INET_ADDR_LIST local_addrs;
    INET_ADDR_LIST local_masks;

    inet_addr_list_init(&local_addrs);
    inet_addr_list_init(&local_masks);
    local_interfaces(&local_addrs, &local_masks);
    for (int i = 0; i < local_addrs.used; i++) {
        if (sock_addr_in_loopback(entry(&local_addrs, i))) {
            inet_addr_list_append(&saved_addr_list, entry(&local_addrs, i));
            inet_addr_list_append(&saved_mask_list, entry(&local_masks, i));
        }
    }
    inet_addr_list_free(&local_addrs);
    inet_addr_list_free(&local_masks);
}

// Builds both lists on the first call and returns at once on later ones. The public functions call
// it before they touch the lists, which are not initialized until then.
void own_inet_addr_init(void) {
    if (saved_lists_ready)
        return;
    saved_lists_ready = true;
    inet_addr_list_init(&saved_addr_list);
    inet_addr_list_init(&saved_mask_list);

    // The family list ends with 0, so a leading 0 means no protocol is enabled. The lists then
    // stay empty, and own_inet_addr() answers 0 for every address.
    if (inet_proto_info()->ai_family_list[0] == 0) {
        if (msg_verbose)
            msg_info("skipping %s setting - all network protocols are disabled",
                     VAR_INET_INTERFACES);
    } else if (strcmp(var_inet_interfaces, INET_INTERFACES_ALL) == 0) {
        local_interfaces(&saved_addr_list, &saved_mask_list);
    } else if (strcmp(var_inet_interfaces, INET_INTERFACES_LOCAL) == 0) {
        keep_loopback_addresses();
    } else {
        find_configured_addresses();
    }
}

void proxy_inet_addr_init(void) {
    if (proxy_list_ready)
        return;
    proxy_list_ready = true;
    inet_addr_list_init(&saved_proxy_list);
    // An empty setting leaves an initialized list with no entries.
    if (*var_proxy_interfaces != 0)
        resolve_words(&saved_proxy_list, VAR_PROXY_INTERFACES, var_proxy_interfaces);
}

} // namespace

int own_inet_addr(const struct sockaddr *addr) {
    own_inet_addr_init();
    return list_has(&saved_addr_list, addr);
}

// Returns the shared list itself, not a copy, so a caller must not free it and sees the same
// entries on each call.
INET_ADDR_LIST *own_inet_addr_list(void) {
    own_inet_addr_init();
    return &saved_addr_list;
}

INET_ADDR_LIST *own_inet_mask_list(void) {
    own_inet_addr_init();
    return &saved_mask_list;
}

// With an empty setting the answer is 0 without building the list.
int proxy_inet_addr(const struct sockaddr *addr) {
    if (*var_proxy_interfaces == 0)
        return 0;
    proxy_inet_addr_init();
    return list_has(&saved_proxy_list, addr);
}

INET_ADDR_LIST *proxy_inet_addr_list(void) {
    proxy_inet_addr_init();
    return &saved_proxy_list;
}
