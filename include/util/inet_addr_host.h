// inet_addr_host.h - append the addresses of a host name to a list.
#pragma once

#include "inet_addr_list.h"

// Appends the addresses of hostname ("[addr]" is looked up without the
// brackets; an empty name gives the wildcard addresses) in the families of
// the protocol setting. Returns the number of addresses appended; a lookup
// failure appends none and logs nothing.
int inet_addr_host(INET_ADDR_LIST *addr_list, const char *hostname);
