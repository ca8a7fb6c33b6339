// ring.h - circular doubly linked lists of elements embedded in the
// caller's structures.
//
// A list head is an element that belongs to no payload. Appending to the
// head inserts at the front of the successor order; prepending to the
// head inserts at the back.
#pragma once

#include <cstddef>

struct RING {
    RING *succ; // successor
    RING *pred; // predecessor
};

#define ring_succ(ring) ((ring)->succ)
#define ring_pred(ring) ((ring)->pred)

// The structure of type type whose member member is the ring element.
#define RING_TO_APPL(ring_ptr, type, member)                                                       \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ring_ptr) - offsetof(type, member))

// Makes ring a one-element list: its own successor and predecessor.
void ring_init(RING *ring);

// Links entry in as the new successor of ring.
void ring_append(RING *ring, RING *entry);

// Links entry in as the new predecessor of ring.
void ring_prepend(RING *ring, RING *entry);

// Unlinks entry and sets both its links to null.
void ring_detach(RING *entry);
