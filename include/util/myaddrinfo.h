// myaddrinfo.h - name and address conversion with fixed buffers and hints.
//
// The conversions return 0 or a getaddrinfo()/getnameinfo() error code;
// MAI_STRERROR() gives its text (the system error text for EAI_SYSTEM).
// Resolver failures are never logged here.
#pragma once

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

struct MAI_HOSTNAME_STR {
    char buf[1025];
};

struct MAI_HOSTADDR_STR {
    char buf[46];
};

struct MAI_SERVNAME_STR {
    char buf[32];
};

struct MAI_SERVPORT_STR {
    char buf[6];
};

#define MAI_STRERROR(e) ((e) == EAI_SYSTEM ? strerror(errno) : gai_strerror(e))

// Addresses of hostname (null: the wildcard address, for listening) in
// family pf (PF_UNSPEC: the family of the protocol setting), for service
// (may be null) with socket type socktype (SOCK_STREAM without a
// service). OUT: result, freed with freeaddrinfo().
int hostname_to_sockaddr_pf(const char *hostname, int pf, const char *service, int socktype,
                            struct addrinfo **result);

// The same for a numeric address only (null: the wildcard), in the family
// of the protocol setting.
int hostaddr_to_sockaddr(const char *hostaddr, const char *service, int socktype,
                         struct addrinfo **result);

// Numeric address and port of sa; either buffer may be null. An IPv6
// scope suffix ("%" and what follows) is removed. socktype is not used.
int sockaddr_to_hostaddr(const struct sockaddr *sa, socklen_t salen, MAI_HOSTADDR_STR *hostaddr,
                         MAI_SERVPORT_STR *portnum, int socktype);

// Reverse lookup that requires a name (datagram service names for
// SOCK_DGRAM); either buffer may be null. A name that looks like a numeric
// address (warning "numeric hostname: %s") or fails valid_hostname() (with
// its warning) gives EAI_NONAME.
int sockaddr_to_hostname(const struct sockaddr *sa, socklen_t salen, MAI_HOSTNAME_STR *hostname,
                         MAI_SERVNAME_STR *service, int socktype);

// Control requests, ended by 0. There are none: any other value panics.
void myaddrinfo_control(int name, ...);
