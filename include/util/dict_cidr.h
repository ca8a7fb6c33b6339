// dict_cidr.h - the "cidr" table type: a file of address patterns
// (address, address/prefix-length, [IPv6]/prefix-length) with results,
// read once at open.
//
// A lookup takes a numeric IPv4 or IPv6 address and answers with the
// result of the first line, in file order, whose network contains it (not
// the longest match). A key that is not an address is not found. Bad
// lines are warnings and are dropped; the file is not watched for
// changes. Read-only; a file that cannot be opened gives a surrogate.
#pragma once

#include "dict.h"

#define DICT_TYPE_CIDR "cidr"

DICT *dict_cidr_open(const char *path, int open_flags, int dict_flags);
