// dict_proxy.h - the "proxy" table type: a table "proxy:type:name" is
// opened and answered by the table-proxy service (tablegate for
// read-only access, tablewrite for read-write access) on the process's
// behalf, so that processes share one open table and need no access of
// their own to its source.
//
// The client waits for the service as long as it takes: a failed
// exchange is retried every second on a fresh connection, a temporary
// failure of the table behind the service is DICT_ERR_RETRY, and a table
// the service refuses, or a request it calls malformed, ends the process.
#pragma once

#include "dict.h"

#define DICT_TYPE_PROXY "proxy"

// Request names and attributes.
#define PROXY_REQ_OPEN "open"
#define PROXY_REQ_LOOKUP "lookup"
#define PROXY_REQ_UPDATE "update"
#define PROXY_REQ_DELETE "delete"
#define PROXY_REQ_SEQUENCE "sequence"

#define MAIL_ATTR_TABLE "table"
#define MAIL_ATTR_KEY "key"
#define MAIL_ATTR_VALUE "value"
#define MAIL_ATTR_FUNC "function"

// Reply status.
#define PROXY_STAT_OK 0    // done
#define PROXY_STAT_NOKEY 1 // no such key, or end of sequence
#define PROXY_STAT_RETRY 2 // the table behind the service failed: try later
#define PROXY_STAT_BAD 3   // malformed request
#define PROXY_STAT_DENY 4  // the service does not allow this table or this access

// The table flags sent with "open" and with every request: all but the
// ones that describe matching or a single request.
#define DICT_FLAG_INST_MASK                                                                        \
    (~(DICT_FLAG_WARN_DUP | DICT_FLAG_IGNORE_DUP | DICT_FLAG_FIXED | DICT_FLAG_PATTERN |           \
       DICT_FLAG_LOCK | DICT_FLAG_REPLACE | DICT_FLAG_SYNC_UPDATE | DICT_FLAG_NO_REGSUB |          \
       DICT_FLAG_NO_PROXY | DICT_FLAG_NO_UNAUTH | DICT_FLAG_FOLD_FIX | DICT_FLAG_FOLD_MUL))
// The flags of the table's current state sent with every request after
// "open".
#define DICT_FLAG_RQST_MASK                                                                        \
    (DICT_FLAG_WARN_DUP | DICT_FLAG_IGNORE_DUP | DICT_FLAG_LOCK | DICT_FLAG_REPLACE |              \
     DICT_FLAG_SYNC_UPDATE | DICT_FLAG_NO_REGSUB | DICT_FLAG_NO_PROXY | DICT_FLAG_NO_UNAUTH |      \
     DICT_FLAG_FOLD_FIX | DICT_FLAG_FOLD_MUL)

// The open function of type "proxy": map is the proxied "type:name".
// With DICT_FLAG_NO_PROXY the table is opened directly instead. open_flags
// must give O_RDONLY or O_RDWR access (else fatal). The table matches
// fixed strings or patterns as the service says.
DICT *dict_proxy_open(const char *map, int open_flags, int dict_flags);
