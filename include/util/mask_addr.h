// mask_addr.h - clear the host part of an address.
#pragma once

// Keeps the first network_bits bits of the addr_byte_count bytes at
// addr_bytes (network byte order) and zeroes the rest. Panics when
// network_bits exceeds 8 * addr_byte_count.
void mask_addr(unsigned char *addr_bytes, unsigned addr_byte_count, unsigned network_bits);
