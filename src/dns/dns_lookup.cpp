// dns_lookup.cpp - queries through the system resolver, CNAME chains and
// multi-type lookups.
#include "dns.h"
#include "dns_reply.h"
#include "msg.h"
#include "mymalloc.h"
#include "valid_hostname.h"

#include <netdb.h>
#include <string>

namespace {

// Turns a name and type into resource records. dns_lookup refuses unusable names, dns_query
// fetches a reply, and dns_get_answer either parses it or yields an alias to query next;
// dns_lookup_v repeats this for several types and merges the outcomes. All lookups share one reply
// buffer, so they must run one at a time, and a reply has to be parsed before the next query
// overwrites it.
constexpr size_t REPLY_START_LEN = 4096;
// A reply truncated at this size is used as it stands: doubling from the
// start bounds a lookup at four queries for one name and type.
constexpr size_t REPLY_MAX_LEN = 32768;
// Counts queries, not aliases: the original name and at most nine aliases are tried.
constexpr int MAX_ALIAS_ROUNDS = 10;
constexpr size_t ALIAS_LEN = 1024;

// One reply buffer for every lookup of the process.
DNS_REPLY reply;

bool reply_truncated(const DNS_REPLY *r, int len) {
    // The length test comes first, because with less than a full header the flag byte could be
    // left over from an earlier reply.
    return len >= HFIXEDSZ && (r->buf[2] & 0x02) != 0; // the header's TC bit
}

void set_why(VSTRING *why, const char *name, unsigned type, const char *detail) {
    if (why != nullptr)
        vstring_sprintf(why, "Name service error for name=%s type=%s: %s", name, dns_strtype(type),
                        detail);
}

// Maps a failed search to a status.
int search_failure(const char *name, unsigned type, VSTRING *why) {
    // Fetched before anything else is called, as later calls might change it.
    int error = h_errno;
    const char *text = dns_strerror(static_cast<unsigned>(error));
    if (why != nullptr)
        vstring_sprintf(why,
                        "Host or domain name not found. "
                        "Name service error for name=%s type=%s: %s",
                        name, dns_strtype(type), text);
    if (msg_verbose)
        msg_info("dns_query: %s (%s): %s", name, dns_strtype(type), text);
    // A name that exists without a record of this type (NO_DATA) counts as not found too. Any code
    // not listed, TRY_AGAIN among them, is taken as temporary.
    switch (error) {
    case NO_RECOVERY:
        return DNS_FAIL;
    case HOST_NOT_FOUND:
    case NO_DATA:
        return DNS_NOTFOUND;
    default:
        return DNS_RETRY;
    }
}

// One search for name and type with exactly the option bits of flags set
// among the maskable ones; the others stay as the search leaves them.
int search(const char *name, unsigned type, unsigned flags) {
    unsigned long saved = _res.options & DNS_RES_FLAG_MASK;
    _res.options = (_res.options & ~static_cast<unsigned long>(DNS_RES_FLAG_MASK)) | flags;
    int len =
        res_search(name, C_IN, static_cast<int>(type), reply.buf, static_cast<int>(reply.buf_len));
    // Puts back only the maskable bits, so whatever else the search changed in the options
    // survives.
    _res.options = (_res.options & ~static_cast<unsigned long>(DNS_RES_FLAG_MASK)) | saved;
    return len;
}

int dns_query(const char *name, unsigned type, unsigned flags, VSTRING *why) {
    // Allocated on first use and never shrunk: once a large reply has grown the buffer, later
    // lookups start at that size.
    if (reply.buf == nullptr) {
        reply.buf = static_cast<unsigned char *>(mymalloc(REPLY_START_LEN));
        reply.buf_len = REPLY_START_LEN;
    }
    // Must come before search(), which adjusts the default options that res_init() fills in.
    if ((_res.options & RES_INIT) == 0 && res_init() < 0) {
        if (why != nullptr)
            vstring_strcpy(why, "Name service initialization failure");
        return DNS_FAIL;
    }
    // A bit outside the mask would stay set in the resolver's options after the search, since only
    // masked bits are restored.
    if ((flags & ~static_cast<unsigned>(DNS_RES_FLAG_MASK)) != 0)
        msg_panic("dns_query: bad flags: %d", static_cast<int>(flags));
    for (;;) {
        int len = search(name, type, flags);
        if (len < 0)
            return search_failure(name, type, why);
        if (msg_verbose)
            msg_info("dns_query: %s (%s): OK", name, dns_strtype(type));
        // The query is repeated in full with twice the room; at the largest size a truncated reply
        // falls through and is parsed.
        if (reply_truncated(&reply, len) && reply.buf_len < REPLY_MAX_LEN) {
            reply.buf_len *= 2;
            reply.buf = static_cast<unsigned char *>(
                myrealloc(reply.buf, static_cast<ssize_t>(reply.buf_len)));
            continue;
        }
        // The resolver can report more bytes than it stored. A length of 40000 with a 32768-byte
        // buffer is cut to 32768, as dns_reply_accept would reject the larger number.
        if (static_cast<size_t>(len) > reply.buf_len) {
            msg_warn("reply length %d > buffer length %d for name=%s type=%s", len,
                     static_cast<int>(reply.buf_len), name, dns_strtype(type));
            len = static_cast<int>(reply.buf_len);
        }
        if (dns_reply_accept(&reply, static_cast<size_t>(len)) < 0) {
            set_why(why, name, type, "Malformed or unexpected name server reply");
            return DNS_RETRY;
        }
        return DNS_OK;
    }
}

} // namespace

int dns_lookup(const char *name, unsigned type, unsigned flags, DNS_RR **rrlist, VSTRING *fqdn,
               VSTRING *why) {
    // A numeric address is not a domain name: no query for it.
    if (valid_hostaddr(name, DONT_GRIPE) || !valid_hostname(name, DONT_GRIPE)) {
        if (why != nullptr)
            vstring_sprintf(why, "Name service error for %s: invalid host or domain name", name);
        // No resolver call was made, so the error is set by hand for callers that look at h_errno.
        h_errno = HOST_NOT_FOUND;
        return DNS_NOTFOUND;
    }
    // Follows the aliases, while name stays as asked and is what the records are created with.
    std::string current = name;
    char alias[ALIAS_LEN];
    for (int round = 0; round < MAX_ALIAS_ROUNDS; ++round) {
        int status = dns_query(current.c_str(), type, flags, why);
        if (status != DNS_OK)
            return status;
        // DNS_RECURSE means aliases but no record of the type. If the reply holds a -> b and b ->
        // c, alias ends up as c, the last one, which skips a query for b.
        status = dns_get_answer(name, &reply, type, rrlist, fqdn, alias, sizeof(alias));
        if (status == DNS_OK)
            return DNS_OK;
        if (status != DNS_RECURSE) {
            set_why(why, current.c_str(), type, "Malformed or unexpected name server reply");
            return status;
        }
        if (msg_verbose)
            msg_info("dns_lookup: %s aliased to %s", current.c_str(), alias);
        current = alias;
    }
    if (why != nullptr)
        vstring_sprintf(why, "Name server loop for %s", current.c_str());
    msg_warn("dns_lookup: Name server loop for %s", current.c_str());
    return DNS_NOTFOUND;
}

int dns_lookup_v(const char *name, unsigned flags, DNS_RR **rrlist, VSTRING *fqdn, VSTRING *why,
                 int lflags, const unsigned *types) {
    // Cleared up front, so the caller gets an empty list when no type succeeds.
    if (rrlist != nullptr)
        *rrlist = nullptr;
    int status = DNS_NOTFOUND;
    bool any_ok = false;
    bool any_soft = false;
    for (const unsigned *type = types; *type != 0; ++type) {
        if (msg_verbose)
            msg_info("lookup %s type %s flags %d", name, dns_strtype(*type),
                     static_cast<int>(flags));
        DNS_RR *rr = nullptr;
        // Without a list to fill, null is passed on and matching records are counted, not built.
        // After a failure rr is still null, so there is nothing to free.
        status = dns_lookup(name, *type, flags, rrlist != nullptr ? &rr : nullptr, fqdn, why);
        if (status == DNS_OK) {
            if (rrlist != nullptr)
                *rrlist = dns_rr_append(*rrlist, rr);
            any_ok = true;
            if (lflags & DNS_REQ_FLAG_STOP_OK)
                break;
        } else if (status == DNS_INVAL) {
            if (lflags & DNS_REQ_FLAG_STOP_INVAL)
                break;
        } else if (status == DNS_RETRY) {
            any_soft = true;
        }
    }
    // One success outweighs all failures, and a temporary failure outweighs a final one: DNS_RETRY
    // followed by DNS_NOTFOUND gives DNS_RETRY. Otherwise the last type's status counts.
    return any_ok ? DNS_OK : any_soft ? DNS_RETRY : status;
}
