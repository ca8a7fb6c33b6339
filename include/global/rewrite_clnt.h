// rewrite_clnt.h - asking the rewriting service to put an address into
// standard form.
//
// The rewrite and resolve clients share one reusable connection to the
// private service rewrite_service_name and never return an error: a
// service that is down or answers badly is asked again every second until
// it answers. Each client remembers its last request and answer for 30
// seconds. Not re-entrant.
#pragma once

#include "vstring.h"

// Request and rule names of the protocol.
#define REWRITE_ADDR "rewrite"
#define REWRITE_LOCAL "local"
#define REWRITE_REMOTE "remote"

// Attribute names of the rewrite and resolve requests and replies.
#define MAIL_ATTR_RULE "rule"
#define MAIL_ATTR_SENDER "sender"
#define MAIL_ATTR_TRANSPORT "transport"
#define MAIL_ATTR_NEXTHOP "nexthop"

// Rewrites addr (external, quoted form) in the context rule ("local" or
// "remote") into result, which it returns. result must not hold addr (a
// panic).
VSTRING *rewrite_clnt(const char *rule, const char *addr, VSTRING *result);

// The same for an address in internal (unquoted) form: the local part is
// quoted for the request and the answer unquoted into result.
VSTRING *rewrite_clnt_internal(const char *rule, const char *addr, VSTRING *result);
