// connkeep_multi.h - the in-memory connection cache of the connkeep
// service.
//
// Each label keeps its entries newest first; each entry expires by a
// timer of the event loop, which then closes a cached descriptor. A
// descriptor handed out by a find belongs to the caller. A negative ttl
// is a panic; a ttl of 0 expires at the next pass of the event loop.
#pragma once

#include "connkeep.h"

// An empty cache; free it with connkeep_free(), which closes every
// descriptor still cached.
CONNKEEP *connkeep_multi_create(void);
