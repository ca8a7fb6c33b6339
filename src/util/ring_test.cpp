/*
 * Builds a small ring of items and walks it both ways after each stage, since a wrong succ link
 * shows only in the forward walk and a wrong pred link only in the backward one.
 */
#include "ring.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct item {
    int id;
    RING link;
};

// The head is a bare RING outside any item, so the walk stops there without converting it.
std::vector<int> forward(RING *head) {
    std::vector<int> ids;
    for (RING *r = ring_succ(head); r != head; r = ring_succ(r))
        ids.push_back(RING_TO_APPL(r, item, link)->id);
    return ids;
}

std::vector<int> backward(RING *head) {
    std::vector<int> ids;
    // Each id goes to the front, so a consistent ring gives the same list as forward().
    for (RING *r = ring_pred(head); r != head; r = ring_pred(r))
        ids.insert(ids.begin(), RING_TO_APPL(r, item, link)->id);
    return ids;
}

} // namespace

TEST(ring, append_prepend_detach) {
    RING head;
    item a{1, {}}, b{2, {}}, c{3, {}};

    ring_init(&head);
    EXPECT_EQ(ring_succ(&head), &head);
    EXPECT_EQ(ring_pred(&head), &head);
    // Each append goes directly behind the head: 1, then 2 1; the prepend adds 3 at the far end.
    ring_append(&head, &a.link);  // front
    ring_append(&head, &b.link);  // front
    ring_prepend(&head, &c.link); // back
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(backward(&head), forward(&head));

    ring_detach(&a.link);
    EXPECT_EQ(a.link.succ, nullptr);
    EXPECT_EQ(a.link.pred, nullptr);
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 3}));
    EXPECT_EQ(backward(&head), forward(&head));
    ring_detach(&b.link);
    ring_detach(&c.link);
    EXPECT_EQ(ring_succ(&head), &head);
    EXPECT_EQ(ring_pred(&head), &head);
}
