/*
 * Checks that the address list grows without losing entries and that removing duplicates keeps the
 * right ones. append() turns text into a socket address and adds it, and printable() flattens the
 * list into one string of address/port items, so that order, ports and count are compared at once.
 */
#include "inet_addr_list.h"
#include "sockaddr_test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace {

void append(INET_ADDR_LIST *list, const char *text, int port = 0) {
    struct sockaddr_storage ss = make_sockaddr(text, port);
    inet_addr_list_append(list, as_sockaddr(ss));
}

std::string printable(const INET_ADDR_LIST *list) {
    std::string text;
    for (int i = 0; i < list->used; i++) {
        std::string port;
        text += sockaddr_text(list->addrs[i], &port) + "/" + port + " ";
    }
    return text;
}

} // namespace

TEST(inet_addr_list, grows_and_keeps_copies) {
    INET_ADDR_LIST list;
    inet_addr_list_init(&list);
    EXPECT_EQ(list.used, 0);
    EXPECT_EQ(list.size, 2);
    const char *addrs[] = {"10.0.0.1", "2001:db8::1", "10.0.0.3", "::1", "192.0.2.9"};
    for (const char *addr : addrs)
        append(&list, addr, 25);
    EXPECT_EQ(list.used, 5);
    // The capacity goes from 2 to 4 at the third append and to 8 at the fifth.
    EXPECT_EQ(list.size, 8);
    EXPECT_EQ(printable(&list), "10.0.0.1/25 2001:db8::1/25 10.0.0.3/25 ::1/25 192.0.2.9/25 ");
    inet_addr_list_free(&list);
}

TEST(inet_addr_list, uniq_sorts_by_address_and_drops_duplicates) {
    INET_ADDR_LIST list;
    inet_addr_list_init(&list);
    append(&list, "10.0.0.2", 1);
    append(&list, "2001:db8::1");
    append(&list, "10.0.0.2", 2); // ports do not make an address different
    append(&list, "9.0.0.200");
    append(&list, "10.0.0.2", 3);
    append(&list, "2001:db8::1");
    inet_addr_list_uniq(&list);
    EXPECT_EQ(printable(&list), "9.0.0.200/0 10.0.0.2/1 2001:db8::1/0 ");

    inet_addr_list_free(&list);
    inet_addr_list_init(&list);
    inet_addr_list_uniq(&list);
    EXPECT_EQ(list.used, 0);
    inet_addr_list_free(&list);
}
