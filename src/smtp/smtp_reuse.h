// smtp_reuse.h - connection reuse: the cache policy of a request, the
// labels and properties a parked session travels with, parking a session
// in the connection cache and taking one back (with an RSET probe).
//
// Labels: a destination label names a logical next hop ("%s:%s:%u" with
// service, domain and port after an MX lookup, "%s:[%s]:%u" without one),
// an endpoint label one server ("%s:[%s]:%u" with service, address or
// socket path, and port). Ports are in host order.
#pragma once

#include "connkeep.h"
#include "dns.h"
#include "htable.h"
#include "smtp.h"
#include "vstring.h"

// The connection cache of this process, or null when no request may use
// one (neither on-demand caching nor cache destinations).
extern CONNKEEP *smtp_conn_cache;

// Start-up: compiles smtp_connection_cache_destinations (pre_init), and
// creates the cache client when caching can happen (post_init).
void smtp_cache_init(void);
void smtp_cache_connect(void);

// Sets SMTP_MISC_FLAG_CONN_LOAD and SMTP_MISC_FLAG_CONN_STORE in the
// state from the settings and the request's flags, for destination dest.
void smtp_cache_policy(SMTP_STATE *state, const char *dest);

// Label texts, written into buf.
void smtp_dest_label(VSTRING *buf, const char *service, int lookup_mx, const char *domain,
                     unsigned port);
void smtp_endp_label(VSTRING *buf, const char *service, const char *addr, unsigned port);

// Whether the session may still go to the cache when its transaction
// ends; an expired session is marked not cacheable.
bool smtp_session_may_park(SMTP_SESSION *session);

// Frees the session but keeps its connection open: returns the
// descriptor, with OUT: the properties that smtp_session_activate()
// needs to make the session again.
int smtp_session_passivate(SMTP_SESSION *session, VSTRING *dest_prop, VSTRING *endp_prop);
// A session on the cached connection fd (which it then owns), or null
// with a warning when a property is malformed (fd stays the caller's).
SMTP_SESSION *smtp_session_activate(int fd, VSTRING *dest_prop, VSTRING *endp_prop);

// Parks the state's session (the state has none afterwards).
void smtp_save_session(SMTP_STATE *state);
// A cached session for the destination or the server address, attached
// to the state and probed with RSET; or null.
SMTP_SESSION *smtp_reuse_domain(SMTP_STATE *state, int lookup_mx, const char *domain,
                                unsigned port);
SMTP_SESSION *smtp_reuse_addr(SMTP_STATE *state, const char *addr, unsigned port);

// Delivers over cached sessions before any connection is made: first one
// found by destination, then one per best-preference address. Removes
// the servers used from *addr_list; returns the number of sessions used.
int smtp_reuse_session(SMTP_STATE *state, int lookup_mx, const char *domain, unsigned port,
                       DNS_RR **addr_list, unsigned best_pref);

// Removes from the list the addresses in the used table; returns the new
// head.
DNS_RR *smtp_scrub_addr_list(HTABLE *used, DNS_RR *list);
// After a session with server_addr (the sess_count-th): the whole list
// is freed when a session or address limit is reached, else the server's
// address record removed. Returns the new head.
DNS_RR *smtp_update_addr_list(DNS_RR *list, const char *server_addr, int sess_count);
