// sock_addr.h - compare and classify IPv4 and IPv6 socket addresses.
//
// Each function panics for an address family other than AF_INET or
// AF_INET6.
#pragma once

#include <sys/socket.h>

// 0 when both have the same family and address (ports are ignored);
// otherwise negative or positive, ordering by family, then by address
// (IPv4 as a 32-bit number, IPv6 byte by byte).
int sock_addr_cmp_addr(const struct sockaddr *sa, const struct sockaddr *sb);

// 0 when both have the same family and port; otherwise negative or
// positive, ordering by family, then by port.
int sock_addr_cmp_port(const struct sockaddr *sa, const struct sockaddr *sb);

// 1 for an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, else 0.
int sock_addr_in_loopback(const struct sockaddr *sa);
