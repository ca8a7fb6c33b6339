// dict_memcache.h - the "memcache" table type: key/value pairs in a
// memcache server, optionally in front of a persistent backup table.
//
// The name is a table definition (a settings file, or a main.cf prefix):
// memcache (the server, "inet:localhost:11211"), backup (a table name),
// key_format ("%s"), domain, timeout (2), ttl (3600), flags (0),
// retry_pause (1), max_try (2), line_size_limit (1024) and
// data_size_limit (10240). Lookups try the server first and fall back to
// the backup, whose answer is then stored in the server; updates and
// deletes go to both; iteration goes to the backup only. A key that the
// server cannot take (empty, with white space, longer than the server's
// limit, outside the domain list) is skipped: a miss, no request.
// Server problems end in DICT_ERR_RETRY unless the backup answers.
#pragma once

#include "dict.h"

#define DICT_TYPE_MEMCACHE "memcache"

// Read-only or read-write; DICT_FLAG_NO_UNAUTH, another access mode or a
// definition that cannot be read gives a surrogate.
DICT *dict_memcache_open(const char *name, int open_flags, int dict_flags);
