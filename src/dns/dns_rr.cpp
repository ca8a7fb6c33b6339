// dns_rr.cpp - creating, copying and unlinking resource records.
#include "dns.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstring>

namespace {

// The record and its data in one block; data follows the fixed part.
DNS_RR *rr_alloc(size_t data_len) {
    // The extra byte holds the NUL that dns_rr_create() writes at data[data_len]; data_len doesn't
    // count it.
    auto *rr = static_cast<DNS_RR *>(mymalloc(static_cast<ssize_t>(sizeof(DNS_RR) + data_len + 1)));
    rr->data = reinterpret_cast<char *>(rr + 1);
    rr->data_len = data_len;
    rr->next = nullptr;
    return rr;
}

} // namespace

DNS_RR *dns_rr_create(const char *qname, const char *rname, unsigned short type,
                      unsigned short dnsclass, unsigned int ttl, unsigned pref, const char *data,
                      size_t data_len) {
    DNS_RR *rr = rr_alloc(data_len);
    rr->qname = mystrdup(qname);
    rr->rname = mystrdup(rname);
    rr->type = type;
    rr->dnsclass = dnsclass;
    rr->ttl = ttl;
    rr->pref = static_cast<unsigned short>(pref);
    // With no data the copy is skipped, so data may then be null.
    if (data_len > 0)
        memcpy(rr->data, data, data_len);
    rr->data[data_len] = 0;
    return rr;
}

void dns_rr_free(DNS_RR *list) {
    while (list != nullptr) {
        // The link must be read before its record is freed. The data needs no call of its own, as
        // it shares the record's block.
        DNS_RR *next = list->next;
        myfree(list->qname);
        myfree(list->rname);
        myfree(list);
        list = next;
    }
}

DNS_RR *dns_rr_copy(DNS_RR *rr) {
    return dns_rr_create(rr->qname, rr->rname, rr->type, rr->dnsclass, rr->ttl, rr->pref, rr->data,
                         rr->data_len);
}

// rr may head a list of its own: its next is left alone, so the whole chain is appended.
DNS_RR *dns_rr_append(DNS_RR *list, DNS_RR *rr) {
    if (list == nullptr)
        return rr;
    DNS_RR *last = list;
    while (last->next != nullptr)
        last = last->next;
    last->next = rr;
    return list;
}

DNS_RR *dns_rr_remove(DNS_RR *list, DNS_RR *rr) {
    // link points at whichever pointer leads to the record, so removing the head updates list
    // itself.
    for (DNS_RR **link = &list; *link != nullptr; link = &(*link)->next) {
        if (*link == rr) {
            *link = rr->next;
            // Without this dns_rr_free() would free the rest of the list too.
            rr->next = nullptr;
            dns_rr_free(rr);
            return list;
        }
    }
    msg_panic("dns_rr_remove: record not found");
}
