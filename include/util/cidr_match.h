// cidr_match.h - network patterns: an address or address/prefix-length.
//
// IPv4 or IPv6 (the family is IPv6 when the text contains ":"); an IPv6
// address may be written in brackets, as in "[2001:db8::]/32".
#pragma once

#include "vstring.h"

struct CIDR_MATCH {
    unsigned char net_bytes[16];   // network address, host bits zero
    unsigned char mask_bytes[16];  // netmask
    unsigned char addr_family;     // AF_INET or AF_INET6
    unsigned char addr_byte_count; // 4 or 16
    unsigned char addr_bit_count;  // 32 or 128
    unsigned char mask_shift;      // prefix length
    CIDR_MATCH *next;              // next entry of the caller's list
};

// Parses pattern (modified in place) into ip, with next null. Returns null
// on success, else the error text in why, or in a new VSTRING (which the
// caller frees) when why is null.
VSTRING *cidr_match_parse(CIDR_MATCH *ip, char *pattern, VSTRING *why);

// The first entry of list, linked through next, whose network contains the
// printable address addr; null when none does or addr is not an address.
CIDR_MATCH *cidr_match_execute(CIDR_MATCH *list, const char *addr);
