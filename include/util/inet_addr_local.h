// inet_addr_local.h - the addresses and netmasks of the network interfaces.
#pragma once

#include "inet_addr_list.h"

// For each family of addr_family_list (AF_INET and/or AF_INET6, ended by
// 0), appends the configured interface addresses of that family (except
// the unspecified address) to addr_list and, when mask_list is not null,
// each address's netmask to mask_list, so that both lists stay in step. A
// kernel without IPv6 contributes no IPv6 addresses. Returns the number of
// addresses appended; other system failures are fatal.
int inet_addr_local(INET_ADDR_LIST *addr_list, INET_ADDR_LIST *mask_list,
                    const unsigned *addr_family_list);
