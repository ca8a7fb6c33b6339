// sockaddr_test_support.h - socket addresses from text and back, for the
// unit tests of the internet address modules.
#pragma once

#include "myaddrinfo.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// An IPv6 socket address when text contains ":", else an IPv4 one; a text
// that does not convert fails the test.
inline struct sockaddr_storage make_sockaddr(const char *text, int port = 0) {
    struct sockaddr_storage ss = {};
    if (strchr(text, ':') != nullptr) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1) << text;
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET, text, &sin->sin_addr), 1) << text;
    }
    return ss;
}

inline const struct sockaddr *as_sockaddr(const struct sockaddr_storage &ss) {
    return reinterpret_cast<const struct sockaddr *>(&ss);
}

// The numeric address of ss and, with port, its port number.
inline std::string sockaddr_text(const struct sockaddr_storage &ss, std::string *port = nullptr) {
    MAI_HOSTADDR_STR addr;
    MAI_SERVPORT_STR portnum;
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(sockaddr_to_hostaddr(as_sockaddr(ss), len, &addr, &portnum, 0), 0);
    if (port != nullptr)
        *port = portnum.buf;
    return addr.buf;
}

// Whether the kernel supports IPv6 sockets.
inline bool ipv6_supported() {
    int sock = socket(AF_INET6, SOCK_STREAM, 0);
    if (sock < 0)
        return false;
    close(sock);
    return true;
}
