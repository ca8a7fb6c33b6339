// inet_addr_list.h - a growable list of IPv4 and IPv6 socket addresses.
//
// The caller owns the structure; inet_addr_list_free() releases only the
// entries.
#pragma once

#include <sys/socket.h>

struct INET_ADDR_LIST {
    int used;                       // entries in use
    int size;                       // entries allocated
    struct sockaddr_storage *addrs; // copies of the addresses
};

// An empty list with room for 2 entries.
void inet_addr_list_init(INET_ADDR_LIST *list);

// Appends a copy of an AF_INET or AF_INET6 address; the room doubles when
// full.
void inet_addr_list_append(INET_ADDR_LIST *list, const struct sockaddr *addr);

// Sorts by address (sock_addr_cmp_addr()) and removes duplicates.
void inet_addr_list_uniq(INET_ADDR_LIST *list);

// Releases the entries.
void inet_addr_list_free(INET_ADDR_LIST *list);
