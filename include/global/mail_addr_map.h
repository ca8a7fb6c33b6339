// mail_addr_map.h - mapping an address to a list of canonical addresses
// through tables.
#pragma once

#include "argv.h"
#include "maps.h"

// The list of addresses that the value for address names, canonicalised
// (a value "@domain" replaces only the domain); with propagate the found
// extension is put back into each. Null on a miss or an error
// (path->error); a value with no address in it is a warning and the
// temporary error -1. The caller frees the list with argv_free().
ARGV *mail_addr_map(MAPS *path, const char *address, int propagate);

// The addresses in string, each canonicalised, with extension (if not
// null) inserted before its last "@". An empty string or "<>" yields one
// empty address. The caller frees the list.
ARGV *mail_addr_crunch(const char *string, const char *extension);
