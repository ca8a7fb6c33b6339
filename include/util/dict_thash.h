// dict_thash.h - the "texthash" table type: a file of "key whitespace
// value" logical lines, loaded into memory once at open.
//
// Bad lines are warnings; a duplicate key is fatal unless
// DICT_FLAG_IGNORE_DUP (first value stays), DICT_FLAG_REPLACE (last value
// wins) or DICT_FLAG_WARN_DUP (warning, first value stays) says otherwise.
// The file is not watched for changes. Read-only; a file that cannot be
// opened gives a surrogate.
#pragma once

#include "dict.h"

#define DICT_TYPE_THASH "texthash"

DICT *dict_thash_open(const char *path, int open_flags, int dict_flags);
