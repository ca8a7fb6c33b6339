// cidr_match.cpp - network patterns: an address or address/prefix-length.
#include "cidr_match.h"

#include "mask_addr.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "stringops.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

namespace {

// A colon alone decides the family. Nothing is validated here; inet_pton() later refuses text that
// does not fit the chosen family.
void set_family(CIDR_MATCH *ip, const char *addr) {
    bool ipv6 = strchr(addr, ':') != nullptr;
    ip->addr_family = ipv6 ? AF_INET6 : AF_INET;
    ip->addr_byte_count = ipv6 ? 16 : 4;
    ip->addr_bit_count = ipv6 ? 128 : 32;
}

// A prefix length of digits only, at most max_bits, however many digits.
bool parse_prefix(const char *text, unsigned max_bits, unsigned *bits) {
    if (!alldig(text))
        return false;
    unsigned value = 0;
    // The limit is tested after each digit, so value cannot overflow on long input. With max_bits
    // 32, "4294967304" is refused at its second digit, when value is 42.
    for (const char *cp = text; *cp != 0; cp++) {
        value = value * 10 + static_cast<unsigned>(*cp - '0');
        if (value > max_bits)
            return false;
    }
    *bits = value;
    return true;
}

// Called on error paths only, so a successful parse allocates nothing. A buffer made here passes
// to the caller, who has to free it.
VSTRING *error_buffer(VSTRING *why) {
    return why != nullptr ? why : vstring_alloc(20);
}

} // namespace

VSTRING *cidr_match_parse(CIDR_MATCH *ip, char *pattern, VSTRING *why) {
    char *mask_search = pattern;

    memset(ip, 0, sizeof(*ip));
    if (*pattern == '[') {
        pattern++;
        // The split cuts the caller's string in place: "[2001:db8::]/32" leaves "2001:db8::" in
        // pattern and "/32" in mask_search.
        if ((mask_search = split_at(pattern, ']')) == nullptr) {
            why = error_buffer(why);
            vstring_sprintf(why, "missing ']' character after \"[%s\"", pattern);
            return why;
        }
        if (*mask_search != '/') {
            if (*mask_search != 0) {
                why = error_buffer(why);
                vstring_sprintf(why, "garbage after \"[%s]\"", pattern);
                return why;
            }
            // Nothing follows the bracket, so the search for a slash below covers the text that
            // was inside it.
            mask_search = pattern;
        }
    }
    if (char *mask = split_at(mask_search, '/'); mask != nullptr) {
        set_family(ip, pattern);
        unsigned prefix;
        if (!parse_prefix(mask, ip->addr_bit_count, &prefix) ||
            inet_pton(ip->addr_family, pattern, ip->net_bytes) != 1) {
            why = error_buffer(why);
            vstring_sprintf(why, "bad net/mask pattern: \"%s/%s\"", pattern, mask);
            return why;
        }
        ip->mask_shift = static_cast<unsigned char>(prefix);
        // Starts from all ones and clears the bits after the prefix: an IPv4 /25 gives ff ff ff
        // 80.
        memset(ip->mask_bytes, 0xff, ip->addr_byte_count);
        mask_addr(ip->mask_bytes, ip->addr_byte_count, ip->mask_shift);
        for (int i = 0; i < ip->addr_byte_count; i++) {
            if ((ip->net_bytes[i] & ~ip->mask_bytes[i]) != 0) {
                mask_addr(ip->net_bytes, ip->addr_byte_count, ip->mask_shift);
                MAI_HOSTADDR_STR hostaddr;
                if (inet_ntop(ip->addr_family, ip->net_bytes, hostaddr.buf, sizeof(hostaddr.buf)) ==
                    nullptr)
                    msg_fatal("inet_ntop: %m");
                why = error_buffer(why);
                vstring_sprintf(why,
                                "non-null host address bits in \"%s/%s\", "
                                "perhaps you should use \"%s/%d\" instead",
                                pattern, mask, hostaddr.buf, ip->mask_shift);
                return why;
            }
        }
    } else {
        set_family(ip, pattern);
        if (inet_pton(ip->addr_family, pattern, ip->net_bytes) != 1) {
            why = error_buffer(why);
            vstring_sprintf(why, "bad address pattern: \"%s\"", pattern);
            return why;
        }
        // A full-length prefix makes cidr_match_execute() compare whole addresses without the
        // mask.
        ip->mask_shift = ip->addr_bit_count;
        memset(ip->mask_bytes, 0xff, ip->addr_byte_count);
    }
    ip->next = nullptr;
    return nullptr;
}

CIDR_MATCH *cidr_match_execute(CIDR_MATCH *list, const char *addr) {
    unsigned char addr_bytes[16];
    int family = strchr(addr, ':') != nullptr ? AF_INET6 : AF_INET;

    if (inet_pton(family, addr, addr_bytes) != 1)
        return nullptr;
    for (CIDR_MATCH *entry = list; entry != nullptr; entry = entry->next) {
        // This also protects the comparison below: an IPv4 address fills only 4 of the 16 bytes in
        // addr_bytes.
        if (entry->addr_family != family)
            continue;
        int count = entry->addr_byte_count;
        if (entry->mask_shift < entry->addr_bit_count) {
            int i = 0;
            // Stops at the first byte that differs. A /0 pattern has zero mask and net bytes, so
            // each address of its family passes.
            while (i < count && (addr_bytes[i] & entry->mask_bytes[i]) == entry->net_bytes[i])
                i++;
            if (i == count)
                return entry;
        } else if (memcmp(addr_bytes, entry->net_bytes, static_cast<size_t>(count)) == 0) {
            return entry;
        }
    }
    return nullptr;
}
