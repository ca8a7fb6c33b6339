// dict_ht.h - the "internal" table type: an in-memory hash table.
//
// Also the store behind parameter files and behind dict_update() on an
// unregistered name. Open flags are ignored; a later update of a key
// always replaces its value.
#pragma once

#include "dict.h"

#define DICT_TYPE_HT "internal"

// Lookup, update, sequence and close; never fails.
DICT *dict_ht_open(const char *name, int open_flags, int dict_flags);
