// wildcard_inet_addr.h - the wildcard listen addresses of the enabled
// address families.
#pragma once

#include "inet_addr_list.h"

// Built on first use and kept (owned by this module); finding none is
// fatal.
INET_ADDR_LIST *wildcard_inet_addr_list(void);
