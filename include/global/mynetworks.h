// mynetworks.h - the default value of mynetworks: the networks of the
// machine's interfaces in the style that mynetworks_style names.
#pragma once

#include "inet_addr_list.h"
#include "vstring.h"

// The mask styles of mynetworks_style.
#define MASK_STYLE_CLASS (1 << 0)  // the address's class network (IPv4)
#define MASK_STYLE_SUBNET (1 << 1) // the interface's netmask
#define MASK_STYLE_HOST (1 << 2)   // the address alone

// The networks of the addresses in use (own_inet_addr_list()) in the style
// of mynetworks_style, each followed by one blank; computed once and kept.
// Empty when no address family is enabled.
const char *mynetworks(void);

// The same computation for the given addresses and their netmasks (entry
// by entry in step) and style text, written into result, whose text is
// returned. A style that is not exactly one known word, or an IPv4
// address of no class under style "class", is fatal.
const char *mynetworks_build(VSTRING *result, const INET_ADDR_LIST *addr_list,
                             const INET_ADDR_LIST *mask_list, const char *style);
