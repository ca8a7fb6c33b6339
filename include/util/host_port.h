// host_port.h - split "host:port", "[host]:port" and "[IPv6:addr]:port".
#pragma once

// Splits buf in place. OUT: host and port point into buf or are the
// defaults (either default may be null): an empty host or port gives its
// default, and a text without ":" gives def_host as host when given (else
// the text) and def_service as port when given (else the text). A
// bracketed host may start with "IPv6:" and must then be a valid IPv6
// address. A host other than the default must be a valid host name or
// address; a port other than the default that starts with a digit must be
// all digits. Returns null on success, else a static error text.
const char *host_port(char *buf, const char **host, const char *def_host, const char **port,
                      const char *def_service);
