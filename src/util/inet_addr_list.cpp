// inet_addr_list.cpp - a growable list of IPv4 and IPv6 socket addresses.
#include "inet_addr_list.h"

#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "sock_addr.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

namespace {

// Every family but AF_INET6 is measured as IPv4, so a caller must pass one of these two.
socklen_t sock_addr_len(const struct sockaddr *addr) {
    return addr->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

const struct sockaddr *as_sockaddr(const struct sockaddr_storage &ss) {
    return reinterpret_cast<const struct sockaddr *>(&ss);
}

} // namespace

void inet_addr_list_init(INET_ADDR_LIST *list) {
    list->used = 0;
    // The capacity must start above zero, because growth doubles it.
    list->size = 2;
    list->addrs = static_cast<struct sockaddr_storage *>(
        mymalloc(static_cast<ssize_t>(sizeof(*list->addrs)) * list->size));
}

// Stores a copy, so the caller may release addr afterwards. Growth can move the array: pointers
// into list->addrs do not outlive a call.
void inet_addr_list_append(INET_ADDR_LIST *list, const struct sockaddr *addr) {
    if (msg_verbose > 1) {
        MAI_HOSTADDR_STR hostaddr;
        if (int err = sockaddr_to_hostaddr(addr, sock_addr_len(addr), &hostaddr, nullptr, 0);
            err != 0)
            msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
        msg_info("%s: %s", "inet_addr_list_append", hostaddr.buf);
    }
    if (list->used >= list->size) {
        list->size *= 2;
        list->addrs = static_cast<struct sockaddr_storage *>(
            myrealloc(list->addrs, static_cast<ssize_t>(sizeof(*list->addrs)) * list->size));
    }
    struct sockaddr_storage *entry = list->addrs + list->used++;
    // The copy below fills only the part that the family uses; clearing first keeps old heap bytes
    // out of the rest.
    memset(entry, 0, sizeof(*entry));
    memcpy(entry, addr, sock_addr_len(addr));
}

void inet_addr_list_uniq(INET_ADDR_LIST *list) {
    auto first = list->addrs;
    auto last = list->addrs + list->used;
    // A stable sort keeps the first appended of equal addresses (with its
    // port), whatever the length of the list.
    std::stable_sort(first, last, [](const sockaddr_storage &a, const sockaddr_storage &b) {
        return sock_addr_cmp_addr(as_sockaddr(a), as_sockaddr(b)) < 0;
    });
    // std::unique drops only adjacent equals, so the sort above must come first and use the same
    // comparison.
    auto end = std::unique(first, last, [](const sockaddr_storage &a, const sockaddr_storage &b) {
        return sock_addr_cmp_addr(as_sockaddr(a), as_sockaddr(b)) == 0;
    });
    list->used = static_cast<int>(end - first);
}

// Afterwards the list needs inet_addr_list_init() before the next append, since doubling a size of
// 0 gives no room.
void inet_addr_list_free(INET_ADDR_LIST *list) {
    myfree(list->addrs);
    list->addrs = nullptr;
    list->used = list->size = 0;
}
