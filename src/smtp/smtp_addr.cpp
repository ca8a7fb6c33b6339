// smtp_addr - server addresses of a destination: MX lookup, address
// lookup, removal of this host, shuffling and address-family preference.
#include "inet_proto.h"
#include "msg.h"
#include "own_inet_addr.h"
#include "smtp.h"
#include "sock_addr.h"

#include <cstring>
#include <netdb.h>

// Turns a destination into a linked list of address records in the order to try them.
// smtp_domain_addr() sorts the MX records and collects their hosts' addresses through
// smtp_addr_list() and smtp_addr_one(); smtp_host_addr() handles a single host and is also the
// fallback for a domain without MX records. Both can check for this host's own addresses and
// shuffle before sorting. Errors gather in the caller's DSN_BUF, where a temporary status outlasts
// later permanent ones. The lookup mask and resolver options have to be set beforehand.
int smtp_host_lookup_mask;
unsigned smtp_dns_res_opt;

namespace {

// Tells whether an earlier host in the same search failed temporarily. Later failures then stay
// 4.x.x, because mail should not bounce while one of the hosts may come back. Both public
// functions reset why first, so nothing carries over from another destination.
bool soft_already(DSN_BUF *why) {
    return vstring_str(why->status)[0] == '4';
}

DNS_RR_COMPARE_FN address_order(int misc_flags) {
    if (misc_flags & SMTP_MISC_FLAG_PREF_IPV6)
        return dns_rr_compare_pref_ipv6;
    if (misc_flags & SMTP_MISC_FLAG_PREF_IPV4)
        return dns_rr_compare_pref_ipv4;
    return dns_rr_compare_pref_any;
}

// A family of the protocol setting.
bool family_enabled(int family) {
    // The family list ends with a 0 entry.
    for (const unsigned char *fp = inet_proto_info()->sa_family_list; *fp; fp++)
        if (*fp == family)
            return true;
    return false;
}

// Appends to addr_list and returns it unchanged on failure, so addresses found for earlier hosts
// survive.
DNS_RR *native_lookup(const char *host, unsigned pref, DSN_BUF *why, DNS_RR *addr_list) {
    struct addrinfo *res0 = nullptr;
    int err = hostname_to_sockaddr_pf(host, PF_UNSPEC, nullptr, 0, &res0);
    if (err != 0) {
        // The two tests are independent: EAI_AGAIN meets both and gives 4.4.4, EAI_MEMORY gives
        // 4.3.0, and EAI_NONAME gives 5.4.4, or 4.4.4 after an earlier soft failure.
        bool unknown = err == EAI_AGAIN || err == EAI_NODATA || err == EAI_NONAME;
        bool temporary = err == EAI_AGAIN || err == EAI_MEMORY || err == EAI_SYSTEM;
        const char *status = soft_already(why) || temporary ? (unknown ? "4.4.4" : "4.3.0")
                                                            : (unknown ? "5.4.4" : "5.3.0");
        dsb_simple(why, status, "unable to look up host %s: %s", host, gai_strerror(err));
        return addr_list;
    }
    bool found = false;
    for (struct addrinfo *res = res0; res; res = res->ai_next) {
        // The lookup asked for all families, so disabled ones are filtered out here.
        if (!family_enabled(res->ai_family)) {
            msg_info("skipping address family %d for host %s", res->ai_family, host);
            continue;
        }
        DNS_RR *addr = dns_sa_to_rr(host, pref, res->ai_addr);
        if (addr == nullptr)
            msg_fatal("host %s: conversion error for address family %d: %m", host, res->ai_family);
        addr_list = dns_rr_append(addr_list, addr);
        found = true;
    }
    freeaddrinfo(res0);
    // A host whose addresses are all of disabled families counts as not found.
    if (!found)
        dsb_simple(why, soft_already(why) ? "4.4.4" : "5.4.4", "%s: host not found", host);
    return addr_list;
}

// Appends the addresses of one host, with the given preference.
DNS_RR *smtp_addr_one(DNS_RR *addr_list, const char *host, unsigned pref, DSN_BUF *why) {
    struct addrinfo *res0 = nullptr;
    // A numeric address needs no lookup. One of a disabled family yields no record and goes on to
    // the lookup methods below.
    if (hostaddr_to_sockaddr(host, nullptr, 0, &res0) == 0) {
        DNS_RR *addr = nullptr;
        if (family_enabled(res0->ai_family) &&
            (addr = dns_sa_to_rr(host, pref, res0->ai_addr)) == nullptr)
            msg_fatal("host %s: conversion error for address family %d: %m", host, res0->ai_family);
        freeaddrinfo(res0);
        if (addr)
            return dns_rr_append(addr_list, addr);
    }
    if (smtp_host_lookup_mask & SMTP_HOST_FLAG_DNS) {
        DNS_RR *addr = nullptr;
        int status = dns_lookup_v(host, smtp_dns_res_opt, &addr, nullptr, why->reason,
                                  DNS_REQ_FLAG_NONE, inet_proto_info()->dns_atype_list);
        switch (status) {
        case DNS_OK:
            // Gives the address records the preference of their MX host; sorting, self-truncation
            // and the best_found comparison all depend on it.
            for (DNS_RR *rr = addr; rr; rr = rr->next)
                rr->pref = static_cast<unsigned short>(pref);
            return dns_rr_append(addr_list, addr);
        case DNS_INVAL:
        case DNS_NOTFOUND:
            dsb_status(why, soft_already(why) ? "4.4.4" : "5.4.4");
            break;
        case DNS_FAIL:
            dsb_status(why, soft_already(why) ? "4.4.3" : "5.4.3");
            return addr_list;
        // Other results are taken as temporary, whatever happened before.
        default:
            dsb_status(why, "4.4.3");
            return addr_list;
        }
        // Only a name the DNS does not know goes on to the native method.
        if (status != DNS_NOTFOUND)
            return addr_list;
    }
    if (smtp_host_lookup_mask & SMTP_HOST_FLAG_NATIVE)
        return native_lookup(host, pref, why, addr_list);
    return addr_list;
}

// A host that fails adds nothing and the walk goes on, so why can hold an error even when the
// returned list is not empty.
DNS_RR *smtp_addr_list(DNS_RR *mx_names, DSN_BUF *why) {
    DNS_RR *addr_list = nullptr;
    for (DNS_RR *rr = mx_names; rr; rr = rr->next) {
        if (rr->type != T_MX)
            msg_panic("smtp_addr_list: bad resource type: %d", rr->type);
        addr_list = smtp_addr_one(addr_list, rr->data, rr->pref, why);
    }
    return addr_list;
}

// Converts with port 0 and compares addresses alone. A record that cannot be converted counts as
// different.
bool same_address(DNS_RR *rr, const struct sockaddr_storage *sa) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (dns_rr_to_sa(rr, 0, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return false;
    return sock_addr_cmp_addr(reinterpret_cast<const struct sockaddr *>(&ss),
                              reinterpret_cast<const struct sockaddr *>(sa)) == 0;
}

// Returns the first match in list order, counting proxy addresses as this host. On a list sorted
// by preference that is the match with the lowest preference value.
DNS_RR *smtp_find_self(DNS_RR *addr_list) {
    INET_ADDR_LIST *self = own_inet_addr_list();
    INET_ADDR_LIST *proxy = proxy_inet_addr_list();
    for (DNS_RR *addr = addr_list; addr; addr = addr->next) {
        for (int n = 0; n < self->used; n++)
            if (same_address(addr, self->addrs + n)) {
                if (msg_verbose)
                    msg_info("%s: found self at pref %d", __func__, addr->pref);
                return addr;
            }
        for (int n = 0; n < proxy->used; n++)
            if (same_address(addr, proxy->addrs + n)) {
                if (msg_verbose)
                    msg_info("%s: found proxy at pref %d", __func__, addr->pref);
                return addr;
            }
    }
    if (msg_verbose)
        msg_info("%s: not found", __func__);
    return nullptr;
}

// Drops every address of the given preference and above.
DNS_RR *smtp_truncate_self(DNS_RR *addr_list, unsigned pref) {
    // Needs a list in ascending preference. With 10, 20, 20, 30 and this host at 20, only 10
    // remains: an equal relay is dropped too, since it could send the mail back. Going through the
    // link pointer lets the list become empty without a special case.
    DNS_RR **link = &addr_list;
    while (*link && (*link)->pref < pref)
        link = &(*link)->next;
    dns_rr_free(*link);
    *link = nullptr;
    return addr_list;
}

void smtp_print_addr(const char *what, DNS_RR *addr_list) {
    MAI_HOSTADDR_STR hostaddr;
    msg_info("begin %s address list", what);
    for (DNS_RR *addr = addr_list; addr; addr = addr->next) {
        if (dns_rr_to_pa(addr, &hostaddr) == nullptr)
            msg_warn("skipping record type %s: %m", dns_strtype(addr->type));
        else
            msg_info("pref %4d host %s/%s", addr->pref, addr->qname, hostaddr.buf);
    }
    msg_info("end %s address list", what);
}

} // namespace

DNS_RR *smtp_host_addr(const char *host, int misc_flags, DSN_BUF *why) {
    dsb_reset(why);
    DNS_RR *addr_list = smtp_addr_one(nullptr, host, 0, why);
    // A single host has no better relay to fall back on, so any own address means a loop.
    if (addr_list && (misc_flags & SMTP_MISC_FLAG_LOOP_DETECT) && smtp_find_self(addr_list)) {
        dns_rr_free(addr_list);
        dsb_simple(why, "5.4.6", "mail for %s loops back to myself", host);
        return nullptr;
    }
    if (addr_list && addr_list->next) {
        if (var_smtp_rand_addr)
            addr_list = dns_rr_shuffle(addr_list);
        // All records have preference 0 here, so sorting matters only when a second family is
        // enabled.
        if (inet_proto_info()->ai_family_list[1] != 0)
            addr_list = dns_rr_sort(addr_list, address_order(misc_flags));
    }
    if (msg_verbose)
        smtp_print_addr(host, addr_list);
    return addr_list;
}

DNS_RR *smtp_domain_addr(const char *name, int misc_flags, DSN_BUF *why, int *found_myself) {
    dsb_reset(why);
    // Callers have to check the mask and use smtp_host_addr() when DNS is off.
    if (smtp_host_lookup_mask == SMTP_HOST_FLAG_NATIVE)
        msg_panic("smtp_domain_addr: DNS lookup is disabled");
    DNS_RR *mx_names = nullptr;
    switch (dns_lookup(name, T_MX, 0, &mx_names, nullptr, why->reason)) {
    // A domain without MX records is treated as its own mail host.
    case DNS_NOTFOUND:
        return smtp_host_addr(name, misc_flags, why);
    case DNS_OK:
        break;
    case DNS_INVAL:
        dsb_status(why, "5.4.4");
        // When MX errors are ignored, smtp_host_addr() resets why, so the status set above
        // survives only with the null return.
        return var_ign_mx_lookup_err ? smtp_host_addr(name, misc_flags, why) : nullptr;
    case DNS_FAIL:
        dsb_status(why, "5.4.3");
        return var_ign_mx_lookup_err ? smtp_host_addr(name, misc_flags, why) : nullptr;
    default:
        dsb_status(why, "4.4.3");
        return var_ign_mx_lookup_err ? smtp_host_addr(name, misc_flags, why) : nullptr;
    }
    mx_names = dns_rr_sort(mx_names, dns_rr_compare_pref_any);
    // Saved before the MX records are freed, for the comparison with best_found below.
    unsigned best_pref = mx_names->pref;
    DNS_RR *addr_list = smtp_addr_list(mx_names, why);
    dns_rr_free(mx_names);
    if (addr_list == nullptr) {
        // Makes the failure temporary by changing the first digit in place, for example 5.4.4 to
        // 4.4.4.
        if (var_smtp_defer_mxaddr) {
            char *status = vstring_str(why->status);
            if (status[0] == '5')
                status[0] = '4';
            else if (status[0] != '4')
                msg_panic("smtp_domain_addr: bad status");
        }
        msg_warn("no MX host for %s has a valid address record", name);
        return nullptr;
    }
    // Differs from best_pref when the most preferred MX hosts gave no address.
    unsigned best_found = addr_list->pref;
    if (msg_verbose)
        smtp_print_addr(name, addr_list);
    DNS_RR *self;
    if ((misc_flags & SMTP_MISC_FLAG_LOOP_DETECT) && (self = smtp_find_self(addr_list))) {
        *found_myself = 1;
        // Frees the record self points to, so self may not be used after this call.
        addr_list = smtp_truncate_self(addr_list, self->pref);
        if (addr_list == nullptr) {
            // If the MX at 10 has no address and this host is at 20, best_pref is 10 and
            // best_found 20: the primary may return, so the mail is deferred. If this host is
            // itself at 10, the two are equal and the mail loops.
            if (best_found != best_pref)
                dsb_simple(why, "4.4.4", "unable to find primary relay for %s", name);
            else
                dsb_simple(why, "5.4.6", "mail for %s loops back to myself", name);
        }
    }
    if (addr_list && addr_list->next && var_smtp_rand_addr) {
        // Shuffling destroys the preference order, so the sort has to follow; what stays random is
        // the order among records that compare equal.
        addr_list = dns_rr_shuffle(addr_list);
        addr_list = dns_rr_sort(addr_list, address_order(misc_flags));
    }
    return addr_list;
}
