// inet_proto.h - the address families in use (IPv4, IPv6, both or none).
//
// Built from the inet_protocols setting and consulted by every resolver
// call. Families that the kernel does not support are dropped.
#pragma once

// The protocol words, as a name-mask vocabulary.
#define INET_PROTO_NAME_IPV4 "ipv4"
#define INET_PROTO_NAME_IPV6 "ipv6"
#define INET_PROTO_NAME_ALL "all"

#define INET_PROTO_MASK_IPV4 (1 << 0)
#define INET_PROTO_MASK_IPV6 (1 << 1)

struct INET_PROTO_INFO {
    unsigned ai_family;            // PF_INET, PF_INET6 or PF_UNSPEC (both, or neither)
    unsigned *ai_family_list;      // families in use, zero-terminated
    unsigned *dns_atype_list;      // DNS record types (A, AAAA), zero-terminated
    unsigned char *sa_family_list; // socket address families, zero-terminated
};

// The setting in force; null until the first inet_proto_init().
extern INET_PROTO_INFO *inet_proto_table;

// Parses protocols (words "all", "ipv4", "ipv6" separated by commas or
// white space; an unknown word is fatal, context names the setting in
// messages), drops families the kernel lacks (with a warning) and installs
// the result as inet_proto_table, freeing the previous one.
INET_PROTO_INFO *inet_proto_init(const char *context, const char *protocols);

// inet_proto_table, first set to "all" (as the "default protocol
// setting") when nothing was set yet.
const INET_PROTO_INFO *inet_proto_info(void);
