// mask_addr.cpp - clear the host part of an address.
#include "mask_addr.h"

#include "msg.h"

void mask_addr(unsigned char *addr_bytes, unsigned addr_byte_count, unsigned network_bits) {
    if (network_bits > 8 * addr_byte_count)
        msg_panic("mask_addr: address byte count %d too small for bit count %d",
                  static_cast<int>(addr_byte_count), static_cast<int>(network_bits));
    unsigned char *p = addr_bytes + network_bits / 8;
    unsigned char *end = addr_bytes + addr_byte_count;
    // For 20 bits in 4 bytes, p is at byte 2 and the mask is 0xff << 4, cut to 0xf0; byte 3 is
    // then zeroed. For 32 bits p equals end and nothing is written.
    if (unsigned partial_bits = network_bits % 8; partial_bits != 0)
        *p++ &= static_cast<unsigned char>(0xff << (8 - partial_bits));
    while (p < end)
        *p++ = 0;
}
