// dns_reply.h - the raw reply of a query and the parser of its answer
// section, private to the DNS library (the fuzz target drives the parser
// through here without a resolver).
#pragma once

#include "dns.h"
#include "vstring.h"

#include <cstddef>

// The reply of the latest query: buf holds buf_len bytes, of which the
// reply fills up to end.
struct DNS_REPLY {
    unsigned char *buf;
    size_t buf_len;
    int query_count;                   // from the header
    int answer_count;                  // from the header
    const unsigned char *query_start;  // first byte after the header
    const unsigned char *answer_start; // first answer byte, null until found
    const unsigned char *end;          // one past the reply
};

// The fixed part of one answer record.
struct DNS_FIXED {
    unsigned short type;
    unsigned short dnsclass;
    unsigned int ttl;
    unsigned short length; // data bytes
};

// Takes the first reply_len bytes of reply->buf as the reply (reply_len at
// most buf_len): sets end, the counts and the question start. -1 when the
// reply is shorter than its header, else 0.
int dns_reply_accept(DNS_REPLY *reply, size_t reply_len);

// The records of type (T_ANY: any) in the answer section, as new records
// whose qname is orig_name. OUT (each may be null): rrlist, fqdn (owner of
// the last record examined), cname (cname_len bytes: an alias of the
// name). Returns DNS_OK when any record was found, DNS_RECURSE when only an
// alias was, else DNS_NOTFOUND or the failure of the records: DNS_RETRY
// for data outside the reply or a record, DNS_INVAL for a bad name. Never
// reads outside the reply.
int dns_get_answer(const char *orig_name, DNS_REPLY *reply, unsigned type, DNS_RR **rrlist,
                   VSTRING *fqdn, char *cname, size_t cname_len);
