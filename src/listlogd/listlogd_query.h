// listlogd_query.h - one block-list lookup for one client address, and the
// request and reply of the lookup service.
#pragma once

#include "vstream.h"
#include "vstring.h"

// The DNS name to ask for: the address's octets (IPv4) or nibbles (IPv6)
// in reverse order, each followed by ".", then the list domain. Text that
// does not convert as IPv6 is taken as dot-separated parts. Returns query.
VSTRING *listlogd_query_name(VSTRING *query, const char *rbl_domain, const char *addr);

// Looks the address up in the list and fills result with the addresses of
// the A records found, separated by one space; empty when the address is
// not listed or the lookup fails (logged, never fatal).
void listlogd_query(VSTRING *result, const char *rbl_domain, const char *addr);

// One request: 0 with the three fields read, -1 when the request is not
// exactly "rbl_domain", "client_address" and "label".
int listlogd_read_request(VSTREAM *stream, VSTRING *rbl_domain, VSTRING *addr, int *label);

// The reply; 0 when it was written and flushed, else -1.
int listlogd_write_reply(VSTREAM *stream, const char *rbl_domain, const char *addr, int label,
                         const char *rbl_addr);
