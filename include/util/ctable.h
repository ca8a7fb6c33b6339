// ctable.h - a bounded least-recently-used cache of computed values.
//
// ctable_locate() returns the cached value for a key, or computes one
// with the create callback; when the cache is full, the least recently
// used entry is released with the delete callback first.
#pragma once

#include "htable.h"
#include "ring.h"

// Computes the value for key.
typedef void *(*CTABLE_CREATE_FN)(const char *key, void *context);
// Releases a value made by the create callback.
typedef void (*CTABLE_DELETE_FN)(void *value, void *context);
// Called by ctable_walk() for each entry.
typedef void (*CTABLE_WALK_FN)(const char *key, const void *value);

struct ctable {
    HTABLE *table;              // key to cache entry
    unsigned limit;             // maximal number of entries, at least 5
    unsigned used;              // number of entries
    CTABLE_CREATE_FN create;    // computes a value
    CTABLE_DELETE_FN delete_fn; // releases a value
    RING ring;                  // recency list: succ is most, pred least recently used
    void *context;              // passed to both callbacks
};
typedef struct ctable CTABLE;

// A new cache of at most the larger of limit and 5 entries; limit < 1 is
// a panic. Free it with ctable_free().
CTABLE *ctable_create(int limit, CTABLE_CREATE_FN create, CTABLE_DELETE_FN delete_fn,
                      void *context);

// Releases every value with the delete callback, then the cache.
void ctable_free(CTABLE *cache);

// The cached or newly created value for key (read-only to the caller,
// owned by the cache).
const void *ctable_locate(CTABLE *cache, const char *key);

// Calls action(key, value) for every entry, most recently used first.
void ctable_walk(CTABLE *cache, CTABLE_WALK_FN action);
