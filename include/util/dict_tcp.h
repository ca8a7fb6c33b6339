// dict_tcp.h - the "tcp" table type: a read-only client of a lookup
// server that answers one line per key over a TCP connection kept open
// between lookups. The table name is the server's endpoint, host:port
// (or port alone for the loopback host).
//
// Request "get <key>\n" and reply "<3 digits> <text>\n", both hex-quoted
// (hex_quote.h): 2xx is the value, 5xx not found, 4xx a temporary failure
// (null with DICT_ERR_RETRY). Connection and read failures are retried,
// 10 attempts one second apart; a malformed reply or an unknown status
// fails the lookup at once with DICT_ERR_RETRY. The server's answers are
// not authenticated: DICT_FLAG_NO_UNAUTH, like a read-write open, gives
// a surrogate. An endpoint that is malformed or does not resolve is fatal
// at the first lookup.
#pragma once

#include "dict.h"

#define DICT_TYPE_TCP "tcp"

DICT *dict_tcp_open(const char *endpoint, int open_flags, int dict_flags);
