// resolve_clnt.h - asking the resolving service for the transport, next
// hop and recipient of an address.
//
// Shares the connection, retry rule and 30-second memory of rewrite_clnt.h.
#pragma once

#include "vstring.h"

// Request names: ordinary routing, or routing of address-verification
// probes (the service then uses its verification parameters).
#define RESOLVE_REGULAR "resolve"
#define RESOLVE_VERIFY "verify"

// Result bits.
#define RESOLVE_FLAG_FINAL (1 << 0)  // logged only; the service never sets it
#define RESOLVE_FLAG_ROUTED (1 << 1) // the local part still holds "@", "!" or "%"
#define RESOLVE_FLAG_ERROR (1 << 2)  // malformed address: a permanent problem
#define RESOLVE_FLAG_FAIL (1 << 3)   // resolving failed: a temporary problem

// Address classes.
#define RESOLVE_CLASS_LOCAL (1 << 8)
#define RESOLVE_CLASS_ALIAS (1 << 9)
#define RESOLVE_CLASS_VIRTUAL (1 << 10)
#define RESOLVE_CLASS_RELAY (1 << 11)
#define RESOLVE_CLASS_DEFAULT (1 << 12)
#define RESOLVE_CLASS_MASK 0x1f00

struct RESOLVE_REPLY {
    VSTRING *transport; // master.cf service name: "smtp", "local", "error", ...
    VSTRING *nexthop;   // next-hop destination (error transports: the diagnostic)
    VSTRING *recipient; // the address to deliver to, internal form
    int flags;          // RESOLVE_FLAG_* and one RESOLVE_CLASS_*
};

// Allocates the three strings and clears flags; resolve_clnt_free() frees
// the strings (not reply itself).
void resolve_clnt_init(RESOLVE_REPLY *reply);
void resolve_clnt_free(RESOLVE_REPLY *reply);

// Resolves addr (internal form) for the envelope sender (may be empty)
// with the request klass (RESOLVE_REGULAR or RESOLVE_VERIFY) into reply.
// Always answers: a failure on the service side shows only as
// RESOLVE_FLAG_FAIL. reply->recipient must not hold addr (a panic).
void resolve_clnt(const char *klass, const char *sender, const char *addr, RESOLVE_REPLY *reply);

// resolve_clnt() with RESOLVE_REGULAR.
#define resolve_clnt_query_from(sender, addr, reply)                                               \
    resolve_clnt(RESOLVE_REGULAR, (sender), (addr), (reply))
// resolve_clnt() with RESOLVE_VERIFY.
#define resolve_clnt_verify_from(sender, addr, reply)                                              \
    resolve_clnt(RESOLVE_VERIFY, (sender), (addr), (reply))
