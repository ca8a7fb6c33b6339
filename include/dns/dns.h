// dns.h - resource record lookups over the system resolver, record lists,
// and conversions between records, names and socket addresses.
//
// Lookups are synchronous and share one reply buffer per process; nothing
// here is safe across threads. Every name that a reply carries is checked
// before it is used. The creator of a record list frees it with
// dns_rr_free().
#pragma once

#include "msg.h"
#include "myaddrinfo.h"
#include "vstring.h"

#include <arpa/nameser.h>
#include <cstddef>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <type_traits>

// One resource record, a member of a singly linked list. The record and its
// data are one allocation; qname and rname are owned by the record.
struct DNS_RR {
    char *qname;             // the name that was queried, before CNAME expansion
    char *rname;             // the owner name of this record in the reply
    unsigned short type;     // T_A, T_AAAA, T_MX, T_TXT, T_CNAME, ...
    unsigned short dnsclass; // only C_IN is accepted from replies
    unsigned int ttl;        // seconds
    unsigned short pref;     // MX preference, 0 for other types; callers may set it
    DNS_RR *next;            // null at the end of the list
    size_t data_len;         // bytes in data
    // A: 4 address bytes, AAAA: 16 (network order); name-valued types: the
    // name with its NUL (counted); TXT: printable text with its NUL.
    char *data;
};

// Lookup status codes.
#define DNS_OK 0          // success
#define DNS_RECURSE (-1)  // internal: only an alias answered; the lookup follows it
#define DNS_RETRY (-2)    // temporary failure, or a malformed or truncated reply
#define DNS_NOTFOUND (-3) // no such name, or no record of the wanted type
#define DNS_FAIL (-4)     // permanent failure
#define DNS_INVAL (-5)    // the name, or a name inside the reply, is malformed or numeric

// The resolver option bits that a lookup may set (its flags argument).
#define DNS_RES_FLAG_MASK (RES_DEBUG | RES_DEFNAMES | RES_DNSRCH)

// Multi-type request flags (the lflags argument of the list lookups).
#define DNS_REQ_FLAG_STOP_OK 1    // stop at the first type that succeeds
#define DNS_REQ_FLAG_STOP_INVAL 2 // stop when a type gives DNS_INVAL
#define DNS_REQ_FLAG_NONE 0       // try every type

// Record list handling.

// A new record of data_len bytes copied from data (which may be null when
// data_len is 0), with copies of qname and rname; next is null.
DNS_RR *dns_rr_create(const char *qname, const char *rname, unsigned short type,
                      unsigned short dnsclass, unsigned int ttl, unsigned pref, const char *data,
                      size_t data_len);

// Frees list and every record after it; null is allowed.
void dns_rr_free(DNS_RR *list);

// A copy of the one record rr, with next null.
DNS_RR *dns_rr_copy(DNS_RR *rr);

// Appends rr (itself possibly a list) at the end of list; returns the new
// head.
DNS_RR *dns_rr_append(DNS_RR *list, DNS_RR *rr);

// Unlinks rr from list and frees it; returns the new head. Panics when rr
// is not in list.
DNS_RR *dns_rr_remove(DNS_RR *list, DNS_RR *rr);

// Record comparisons: by preference, ascending. At equal preference the
// IPv6 one puts AAAA first, the IPv4 one puts AAAA last, the "any" one
// leaves the order to the sort. dns_rr_compare_pref is the IPv6 one.
typedef int (*DNS_RR_COMPARE_FN)(DNS_RR *, DNS_RR *);
int dns_rr_compare_pref_ipv6(DNS_RR *a, DNS_RR *b);
int dns_rr_compare_pref_ipv4(DNS_RR *a, DNS_RR *b);
int dns_rr_compare_pref_any(DNS_RR *a, DNS_RR *b);
int dns_rr_compare_pref(DNS_RR *a, DNS_RR *b);

// Relinks list in compare order (not stable) and returns the new head. A
// comparison may itself sort another list.
DNS_RR *dns_rr_sort(DNS_RR *list, DNS_RR_COMPARE_FN compare);

// Relinks list in a random order (myrand()) and returns the new head.
DNS_RR *dns_rr_shuffle(DNS_RR *list);

// Conversions.

// The printable address of an A or AAAA record, in hostaddr; null with
// errno EAFNOSUPPORT for another type.
const char *dns_rr_to_pa(DNS_RR *rr, MAI_HOSTADDR_STR *hostaddr);

// A new A (IPv4) or AAAA (IPv6) record for the address in sa, class IN, TTL
// 0, with qname and rname hostname; null with errno EAFNOSUPPORT for another
// family.
DNS_RR *dns_sa_to_rr(const char *hostname, unsigned pref, const struct sockaddr *sa);

// Fills sa with the address of an A or AAAA record and port (stored as
// given, network order); *sa_len is the room in sa on entry and the
// address size on return. -1 with errno EINVAL (wrong data length), ENOSPC
// (sa too small) or EAFNOSUPPORT (another type); else 0.
int dns_rr_to_sa(DNS_RR *rr, unsigned port, struct sockaddr *sa, socklen_t *sa_len);

// Texts of resolver errors (h_errno) and record types. An unknown value is
// "Unknown error %u" or "Unknown type %u", in a buffer of the function that
// the next such call overwrites.
const char *dns_strerror(unsigned h_error);
const char *dns_strtype(unsigned type);

// The type code of a type name (any case), or 0 when unknown.
unsigned dns_type(const char *name);

// Lookups.

// Looks up the records of type (T_ANY: of any type) for name, following
// CNAME chains up to 10 aliases. flags are resolver option bits within
// DNS_RES_FLAG_MASK (another bit panics). OUT (each may be null): rrlist
// receives a new list (untouched when the lookup fails before a reply is
// parsed), fqdn the owner name of the last answer record examined, why a
// one-line explanation on failure. Returns a status code above.
int dns_lookup(const char *name, unsigned type, unsigned flags, DNS_RR **rrlist, VSTRING *fqdn,
               VSTRING *why);

// The same for the zero-terminated list of types: the records of every type
// that succeeds, in list order, within the limits of lflags. Returns DNS_OK
// when any type succeeded, else DNS_RETRY when any gave DNS_RETRY, else the
// status of the last type tried (DNS_NOTFOUND for an empty list).
int dns_lookup_v(const char *name, unsigned flags, DNS_RR **rrlist, VSTRING *fqdn, VSTRING *why,
                 int lflags, const unsigned *types);

// dns_lookup_v() with the types as arguments, ended by 0:
//     dns_lookup_l(name, flags, &rr, fqdn, why, DNS_REQ_FLAG_NONE, T_A, T_AAAA, 0)
// Each type must be an integer (or a T_* constant); a list that does not end
// with 0 panics.
template <typename T>
inline constexpr bool dns_is_type_arg = std::is_integral_v<T> || std::is_enum_v<T>;

template <typename... Types>
int dns_lookup_l(const char *name, unsigned flags, DNS_RR **rrlist, VSTRING *fqdn, VSTRING *why,
                 int lflags, Types... types) {
    static_assert(sizeof...(Types) > 0, "dns_lookup_l: the type list ends with 0");
    static_assert((dns_is_type_arg<Types> && ...), "dns_lookup_l: types are integers");
    const unsigned list[] = {static_cast<unsigned>(types)...};
    if (list[sizeof...(Types) - 1] != 0)
        msg_panic("dns_lookup_l: type list not ended by 0");
    return dns_lookup_v(name, flags, rrlist, fqdn, why, lflags, list);
}
