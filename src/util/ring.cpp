// ring.cpp - embedded circular lists.
#include "ring.h"

// An empty ring points to itself, so insertion and removal need no null checks.
void ring_init(RING *ring) {
    ring->succ = ring->pred = ring;
}

void ring_append(RING *ring, RING *entry) {
    entry->succ = ring->succ;
    entry->pred = ring;
    // The old successor is updated before ring->succ, the only way to reach it here, is
    // overwritten.
    ring->succ->pred = entry;
    ring->succ = entry;
}

void ring_prepend(RING *ring, RING *entry) {
    entry->pred = ring->pred;
    entry->succ = ring;
    ring->pred->succ = entry;
    ring->pred = entry;
}

// The entry must be linked.
void ring_detach(RING *entry) {
    entry->succ->pred = entry->pred;
    entry->pred->succ = entry->succ;
    entry->succ = entry->pred = nullptr;
}
