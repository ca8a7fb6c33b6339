// peer_addr.h - how the network servers name a client: the protocol
// check of its socket family, the IPv4 form of a v4-mapped IPv6 peer,
// the header form of its address, the confirmation of its reverse name by
// a forward lookup, and the "name[addr]" text of the logs.
#pragma once

#include "myaddrinfo.h"

#include <sys/socket.h>

// Whether the protocol setting in force enables the socket address
// family (AF_INET, AF_INET6).
bool peer_addr_family_enabled(int family);

// Ends the process with the fatal "cannot handle socket type ..." when
// the protocol setting does not enable the family of a client socket.
void peer_addr_check_family(int family);

// Whether sa (IPv6) carries an IPv4-mapped address that is to be handled
// as IPv4: the address has the ::ffff: prefix and IPv4 is enabled.
bool peer_addr_is_v4_mapped(const struct sockaddr *sa);

// Rewrites a v4-mapped IPv6 peer as the IPv4 address it carries: addr
// (its printable text) becomes the part after the last ":", and ss/len
// the IPv4 socket address with the same port. myname names the caller in
// the verbose note and in the fatal error for text that does not convert.
void peer_addr_unmap_v4(const char *myname, struct sockaddr_storage *ss, socklen_t *len,
                        MAI_HOSTADDR_STR *addr);

// The address as written in headers: "IPv6:" and addr for an IPv6
// family, else addr. The caller frees the result with myfree().
char *peer_addr_rfc_form(int family, const char *addr);

// name, "[", addr, "]", then ":" and port when port is not null. The
// caller frees the result with myfree().
char *peer_addr_namaddr(const char *name, const char *addr, const char *port);

// Results of peer_addr_confirm().
#define PEER_ADDR_CONFIRMED 0 // a forward result equals the peer address
#define PEER_ADDR_FORGED 1    // the lookup worked, but no result is the peer

// Confirms the reverse name of the peer sa (printable as addr) by a
// forward lookup restricted to family. Results of families that are not
// enabled are skipped with a note. Returns PEER_ADDR_CONFIRMED, or
// PEER_ADDR_FORGED with a warning, or the lookup's own error code
// (EAI_*, never one of the above) with a warning that gives its text.
int peer_addr_confirm(const char *name, const char *addr, const struct sockaddr *sa, int family);
