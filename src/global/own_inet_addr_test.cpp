/*
 * Checks how the interface and proxy settings turn into address lists, using the real interfaces
 * of the host that runs the tests. Each test starts a child, applies its settings there, and
 * prints a row of numbers or lets the child fail. The parent then compares the captured output or
 * the exit status, and shows the child's error output on a mismatch.
 */
#include "inet_proto.h"
#include "mail_conf_testing.h"
#include "mail_params.h"
#include "own_inet_addr.h"
#include "wildcard_inet_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

namespace {

struct sockaddr_in ipv4(const char *text) {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

// Each call passes a fresh IPv4 socket address with port 0, so only the address part can decide
// the answer.
int own(const char *text) {
    struct sockaddr_in sin = ipv4(text);
    return own_inet_addr(reinterpret_cast<struct sockaddr *>(&sin));
}

int proxy(const char *text) {
    struct sockaddr_in sin = ipv4(text);
    return proxy_inet_addr(reinterpret_cast<struct sockaddr *>(&sin));
}

// The lists are built once per process, so each setting runs in a child.
void with_interfaces(const char *inet_interfaces, const char *proxy_interfaces) {
    // The settings must be in place before the first list call, because that call reads them and
    // the enabled families once. With IPv4 only, the tests may cast entries to sockaddr_in.
    inet_proto_init(VAR_INET_PROTOCOLS, "ipv4");
    var_inet_interfaces = const_cast<char *>(inet_interfaces);
    var_proxy_interfaces = const_cast<char *>(proxy_interfaces);
}

TEST(own_inet_addr, loopback_only_keeps_loopback_addresses) {
    child_result r = run_in_child([] {
        with_interfaces("loopback-only", "");
        INET_ADDR_LIST *list = own_inet_addr_list();
        // An empty list must not count as success, so the flag starts false when nothing was found
        // or when the masks do not pair up with the addresses.
        bool all_loopback = list->used > 0 && list->used == own_inet_mask_list()->used;
        for (int i = 0; i < list->used; i++) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(&list->addrs[i]);
            all_loopback &= (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
        }
        printf("%d %d %d %d\n", all_loopback, own("127.0.0.1"), own("203.0.113.201"),
               proxy("127.0.0.1"));
    });
    EXPECT_EQ(r.out, "1 1 0 0\n") << r.err;
}

TEST(own_inet_addr, named_address_gets_its_interface_netmask) {
    child_result r = run_in_child([] {
        // Both settings name one address twice, so each list must end up with a single entry. The
        // bracketed form has to resolve to the same address as the plain one.
        with_interfaces("127.0.0.1, [127.0.0.1]", "192.0.2.7 192.0.2.7");
        INET_ADDR_LIST *masks = own_inet_mask_list();
        char text[INET_ADDRSTRLEN] = "";
        if (masks->used == 1)
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&masks->addrs[0])->sin_addr,
                      text, sizeof(text));
        printf("%d %d %s %d %d %d\n", own_inet_addr_list()->used, own("127.0.0.1"), text,
               proxy_inet_addr_list()->used, proxy("192.0.2.7"), proxy("192.0.2.8"));
    });
    EXPECT_EQ(r.out, "1 1 255.0.0.0 1 1 0\n") << r.err;
}

TEST(own_inet_addr, address_on_no_interface_is_fatal) {
    child_result r = run_in_child([] {
        with_interfaces("127.0.0.1 203.0.113.201", "");
        // The first word is found on the loopback interface; the second ends the child before the
        // call returns.
        own_inet_addr_list();
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("fatal: parameter inet_interfaces: no local interface found for "
                         "203.0.113.201"),
              std::string::npos)
        << r.err;
}

TEST(own_inet_addr, wildcard_addresses) {
    child_result r = run_in_child([] {
        with_interfaces("all", "");
        INET_ADDR_LIST *wild = wildcard_inet_addr_list();
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&wild->addrs[0]);
        printf("%d %d\n", wild->used, sin->sin_addr.s_addr == htonl(INADDR_ANY));
    });
    EXPECT_EQ(r.out, "1 1\n") << r.err;
}

} // namespace
