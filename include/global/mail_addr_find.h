// mail_addr_find.h - table lookups of addresses, in the standard key
// order.
#pragma once

#include "maps.h"

// Looks address up in path with these keys, stopping at the first value
// or at the first lookup error: the whole address (every table); then in
// fixed-string tables only: the address without extension; for a local
// domain (myorigin, or resolve_local()) the local part with, then without
// its extension; "@domain". Returns the value (the table's, valid until
// its next operation) or null: path->error then tells a miss (0) from a
// failure. OUT: *extp (when not null) receives a new copy of the removed
// extension when a key without extension matched; callers set it to null
// first and free it with myfree().
const char *mail_addr_find(MAPS *path, const char *address, char **extp);
