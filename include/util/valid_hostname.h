// valid_hostname.h - syntax checks for host names and numeric addresses.
//
// Each returns 1 when the text is valid and 0 otherwise; with gripe set, a
// rejection logs a warning that says why (texts are cut to 100
// characters). These checks apply to every name or address that arrives
// from the network or from configuration.
#pragma once

#define VALID_HOSTNAME_LEN 255 // a whole name
#define VALID_LABEL_LEN 63     // one label

#define DONT_GRIPE 0
#define DO_GRIPE 1

// Labels of ASCII letters, digits, "_" and inner "-", separated by single
// dots; not all digits (and dots).
int valid_hostname(const char *name, int gripe);

// valid_ipv6_hostaddr() when addr contains ":", else valid_ipv4_hostaddr().
int valid_hostaddr(const char *addr, int gripe);

// Four decimal octets 0..255; a first octet of 0 only in 0.0.0.0.
int valid_ipv4_hostaddr(const char *addr, int gripe);

// Hexadecimal fields of up to 4 digits separated by ":", at most one "::",
// optionally ending in an IPv4 address.
int valid_ipv6_hostaddr(const char *addr, int gripe);
