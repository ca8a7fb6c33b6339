// canon_addr.h - an address in canonical form, from the rewriting service
// in the "local" context.
#pragma once

#include "vstring.h"

// addr in external (quoted) form; returns result.
VSTRING *canon_addr_external(VSTRING *result, const char *addr);
// addr in internal (unquoted) form; returns result.
VSTRING *canon_addr_internal(VSTRING *result, const char *addr);
