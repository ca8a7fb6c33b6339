// Tests of the conversions between address records and socket addresses.
#include "dns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Socket addresses are turned into records, then into printable text and back into socket
// addresses, and unsuitable input must be refused with the right errno. record_of() takes the
// length apart from the type, so it can make records whose data doesn't fit their type; len may be
// at most 16, the size of its array.
DNS_RR *record_of(unsigned type, size_t len) {
    const char data[16] = {127, 0, 0, 1};
    return dns_rr_create("q.test", "q.test", static_cast<unsigned short>(type), C_IN, 1, 0, data,
                         len);
}

TEST(dns_rr_addr, socket_address_round_trip) {
    struct sockaddr_in6 sin6 {};

    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::5", &sin6.sin6_addr);

    struct sockaddr_in sin {};

    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);

    struct {
        const struct sockaddr *sa;
        unsigned type;
        const char *printable;
        socklen_t sa_len;
    } cases[] = {
        {reinterpret_cast<struct sockaddr *>(&sin), T_A, "192.0.2.7", sizeof(sin)},
        {reinterpret_cast<struct sockaddr *>(&sin6), T_AAAA, "2001:db8::5", sizeof(sin6)},
    };

    for (const auto &c : cases) {
        DNS_RR *rr = dns_sa_to_rr("mx.test", 7, c.sa);
        ASSERT_NE(rr, nullptr);
        EXPECT_EQ(rr->type, c.type);
        EXPECT_EQ(rr->pref, 7);
        EXPECT_EQ(rr->ttl, 0u);
        EXPECT_EQ(rr->dnsclass, C_IN);
        EXPECT_STREQ(rr->qname, "mx.test");
        EXPECT_STREQ(rr->rname, "mx.test");
        MAI_HOSTADDR_STR addr;
        EXPECT_STREQ(dns_rr_to_pa(rr, &addr), c.printable);

        struct sockaddr_storage ss;
        // len goes in as the room available and comes back as the size written, so it is set again
        // for each conversion.
        socklen_t len = sizeof(ss);
        // The port is stored as given, so the caller passes it in network order.
        ASSERT_EQ(dns_rr_to_sa(rr, htons(25), reinterpret_cast<struct sockaddr *>(&ss), &len), 0);
        EXPECT_EQ(len, c.sa_len);
        EXPECT_EQ(ss.ss_family, c.sa->sa_family);
        unsigned port = c.type == T_A ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port;
        EXPECT_EQ(port, htons(25));
        // One byte less than the address needs must give ENOSPC.
        len = c.sa_len - 1;
        errno = 0;
        EXPECT_EQ(dns_rr_to_sa(rr, 25, reinterpret_cast<struct sockaddr *>(&ss), &len), -1);
        EXPECT_EQ(errno, ENOSPC);
        dns_rr_free(rr);
    }
}

TEST(dns_rr_addr, refusals_set_errno) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    MAI_HOSTADDR_STR addr;

    // The type is checked before the length, so an MX record gives EAFNOSUPPORT even though its 4
    // bytes would fit an IPv4 address.
    struct {
        const char *what;
        unsigned type;
        size_t data_len;
        int sa_errno;
        int pa_errno;
    } cases[] = {
        {"MX", T_MX, 4, EAFNOSUPPORT, EAFNOSUPPORT},
        {"short A", T_A, 3, EINVAL, EINVAL},
        {"AAAA of 4 bytes", T_AAAA, 4, EINVAL, EINVAL},
    };

    for (const auto &c : cases) {
        DNS_RR *rr = record_of(c.type, c.data_len);
        // Cleared before each call, so that an errno left by an earlier refusal can't pass for
        // this one.
        errno = 0;
        EXPECT_EQ(dns_rr_to_sa(rr, 25, reinterpret_cast<struct sockaddr *>(&ss), &len), -1);
        EXPECT_EQ(errno, c.sa_errno) << c.what;
        errno = 0;
        EXPECT_EQ(dns_rr_to_pa(rr, &addr), nullptr) << c.what;
        EXPECT_EQ(errno, c.pa_errno) << c.what;
        dns_rr_free(rr);
    }

    // Holds just the family, which is all that dns_sa_to_rr() reads before it refuses a family
    // other than IPv4 or IPv6.
    struct sockaddr_un_like {
        sa_family_t family;
    } other{AF_UNIX};

    errno = 0;
    EXPECT_EQ(dns_sa_to_rr("h", 0, reinterpret_cast<struct sockaddr *>(&other)), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

} // namespace
