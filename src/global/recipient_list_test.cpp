// recipient_list_test.cpp - growable recipient lists.
#include "log_capture.h"
#include "recipient_list.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Adds five entries so that the array grows three times, then reads them all back to show that
// growth kept texts, numbers and order.
TEST(recipient_list, slots_double_and_entries_keep_their_order) {
    RECIPIENT_LIST list;
    recipient_list_init(&list, RCPT_LIST_VARIANT_STATUS);
    EXPECT_EQ(list.len, 0);
    EXPECT_EQ(list.avail, 1);
    // Slots after each add: the second, third and fifth find the array full and double it.
    int avail_after[] = {1, 2, 4, 4, 8};
    for (int i = 0; i < 5; i++) {
        // Gone at the end of each round, so the later check of the addresses reads the list's own
        // copies.
        std::string addr = "user" + std::to_string(i) + "@example.com";
        recipient_list_add(&list, 100 + i, "rfc822;orig@example.com", 2, "orig@example.com",
                           addr.c_str());
        EXPECT_EQ(list.avail, avail_after[i]);
    }
    EXPECT_EQ(list.len, 5);
    for (int i = 0; i < 5; i++) {
        const RECIPIENT &r = list.info[i];
        EXPECT_EQ(r.address, "user" + std::to_string(i) + "@example.com");
        EXPECT_EQ(r.offset, 100 + i);
        EXPECT_STREQ(r.orig_addr, "orig@example.com");
        EXPECT_STREQ(r.dsn_orcpt, "rfc822;orig@example.com");
        EXPECT_EQ(r.dsn_notify, 2);
        EXPECT_EQ(r.u.status, 0);
    }
    recipient_list_free(&list);
    // A freed list may be set up again, here with another variant, which makes the add below clear
    // u.queue.
    recipient_list_init(&list, RCPT_LIST_VARIANT_QUEUE);
    recipient_list_add(&list, 0, "", 0, "", "again@example.com");
    EXPECT_EQ(list.len, 1);
    EXPECT_EQ(list.info[0].u.queue, nullptr);
    recipient_list_free(&list);
}

TEST(recipient_list, add_copies_the_texts) {
    RECIPIENT_LIST list;
    recipient_list_init(&list, RCPT_LIST_VARIANT_ADDR);
    char addr[] = "a@example.com";
    recipient_list_add(&list, 1, "", 0, addr, addr);
    // Changes the caller's array after the add; the entry must still begin with 'a'.
    addr[0] = 'b';
    EXPECT_STREQ(list.info[0].address, "a@example.com");
    EXPECT_EQ(list.info[0].u.addr_type, nullptr);
    recipient_list_free(&list);
}

TEST(recipient_list, swap_exchanges_entries_of_one_variant) {
    RECIPIENT_LIST a, b;
    recipient_list_init(&a, RCPT_LIST_VARIANT_STATUS);
    recipient_list_init(&b, RCPT_LIST_VARIANT_STATUS);
    recipient_list_add(&a, 1, "", 0, "", "a1");
    recipient_list_add(&a, 2, "", 0, "", "a2");
    recipient_list_add(&b, 3, "", 0, "", "b1");
    recipient_list_swap(&a, &b);
    EXPECT_EQ(a.len, 1);
    // The slot count has to travel with the array. Were it left behind, b would believe it had one
    // slot for two entries, and a later add would go wrong.
    EXPECT_EQ(a.avail, 1);
    EXPECT_STREQ(a.info[0].address, "b1");
    EXPECT_EQ(b.len, 2);
    EXPECT_EQ(b.avail, 2);
    EXPECT_STREQ(b.info[1].address, "a2");
    recipient_list_free(&a);
    recipient_list_free(&b);
}

// The swap runs in a child process, so both lists are still intact here and have to be freed.
// EXPECT_DEATH looks for the panic text in the child's standard error output.
TEST(recipient_list, swap_of_different_variants_panics) {
    log_capture_start(log_echo::text, MSG_PANIC);
    RECIPIENT_LIST a, b;
    recipient_list_init(&a, RCPT_LIST_VARIANT_STATUS);
    recipient_list_init(&b, RCPT_LIST_VARIANT_QUEUE);
    EXPECT_DEATH(recipient_list_swap(&a, &b),
                 "recipient_lists_swap: incompatible recipient list variants");
    recipient_list_free(&a);
    recipient_list_free(&b);
}

} // namespace
