// own_inet_addr.h - the interface addresses the mail system uses
// (inet_interfaces) with their netmasks, and the public addresses behind
// a proxy or NAT (proxy_interfaces).
//
// The lists are built on first use, from the parameters in force then,
// and kept for the life of the process; they belong to this module. A name
// that does not resolve, an address that no interface carries, or a host
// without interfaces is fatal.
#pragma once

#include "inet_addr_list.h"

#include <sys/socket.h>

// 1 when addr has the family and address of one of the addresses in use.
int own_inet_addr(const struct sockaddr *addr);
INET_ADDR_LIST *own_inet_addr_list(void);
// The netmasks, entry by entry in step with own_inet_addr_list().
INET_ADDR_LIST *own_inet_mask_list(void);

// 0 when proxy_interfaces is empty; else 1 when addr is one of its
// addresses.
int proxy_inet_addr(const struct sockaddr *addr);
// The proxy addresses; empty when proxy_interfaces is empty.
INET_ADDR_LIST *proxy_inet_addr_list(void);
