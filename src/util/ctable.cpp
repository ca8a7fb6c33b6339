// ctable.cpp - least-recently-used cache of computed values.
#include "ctable.h"

#include "msg.h"
#include "mymalloc.h"

namespace {

// Each entry sits in two structures at once: the hash table finds it by key and the ring orders it
// by last use. The key text belongs to the hash table, so it is valid only while the entry is in
// that table.
struct ctable_entry {
    RING ring;       // link in the recency list
    const char *key; // the hash table's copy of the key
    void *value;
};

ctable_entry *ring_to_entry(RING *ring) {
    return RING_TO_APPL(ring, ctable_entry, ring);
}

// The hash table's free callback has no context; this names the cache
// whose entries it is releasing during ctable_free().
CTABLE *ctable_being_freed;

void ctable_free_entry(void *ptr) {
    ctable_entry *entry = static_cast<ctable_entry *>(ptr);

    ctable_being_freed->delete_fn(entry->value, ctable_being_freed->context);
    myfree(entry);
}

} // namespace

CTABLE *ctable_create(int limit, CTABLE_CREATE_FN create, CTABLE_DELETE_FN delete_fn,
                      void *context) {
    const char *myname = "ctable_create";

    if (limit <= 0)
        msg_panic("%s: bad cache limit: %d", myname, limit);

    CTABLE *cache = static_cast<CTABLE *>(mymalloc(sizeof(*cache)));
    cache->table = htable_create(limit);
    // A limit of 2 becomes 5 and a limit of 8 stays 8; zero and negative limits have already
    // panicked above.
    cache->limit = static_cast<unsigned>(limit < 5 ? 5 : limit);
    cache->used = 0;
    cache->create = create;
    cache->delete_fn = delete_fn;
    ring_init(&cache->ring);
    cache->context = context;
    return cache;
}

// The returned value stays the property of the cache: it is gone once its entry is evicted or the
// cache is freed, so a caller must not keep the pointer across a later miss.
const void *ctable_locate(CTABLE *cache, const char *key) {
    const char *myname = "ctable_locate";
    ctable_entry *entry = static_cast<ctable_entry *>(htable_find(cache->table, key));

    if (entry) {
        // The head's successor is the newest entry and its predecessor the oldest, so an entry
        // already in front needs no relinking.
        if (ring_succ(&cache->ring) != &entry->ring) {
            if (msg_verbose)
                msg_info("%s: move existing entry key %s", myname, entry->key);
            ring_detach(&entry->ring);
            ring_append(&cache->ring, &entry->ring);
        } else if (msg_verbose) {
            msg_info("%s: leave existing entry key %s", myname, entry->key);
        }
        return entry->value;
    }

    if (cache->used < cache->limit) {
        entry = static_cast<ctable_entry *>(mymalloc(sizeof(*entry)));
        cache->used++;
    } else {
        // Evict first, so that the old value is gone before the new one
        // is computed.
        entry = ring_to_entry(ring_pred(&cache->ring));
        if (msg_verbose)
            msg_info("%s: purge entry key %s", myname, entry->key);
        // The entry's memory is reused for the new key, so used stays at the limit, and the null
        // callback keeps the hash table from releasing it. The table deletion comes last because
        // it takes the key text with it.
        ring_detach(&entry->ring);
        cache->delete_fn(entry->value, cache->context);
        htable_delete(cache->table, entry->key, nullptr);
    }
    entry->value = cache->create(key, cache->context);
    entry->key = htable_enter(cache->table, key, entry)->key;
    ring_append(&cache->ring, &entry->ring);
    if (msg_verbose)
        msg_info("%s: install entry key %s", myname, entry->key);
    return entry->value;
}

// Visits entries from newest to oldest. The successor is read after action returns, so action must
// not locate keys in this cache, which could relink or evict the current entry.
void ctable_walk(CTABLE *cache, CTABLE_WALK_FN action) {
    for (RING *ring = ring_succ(&cache->ring); ring != &cache->ring; ring = ring_succ(ring)) {
        ctable_entry *entry = ring_to_entry(ring);
        action(entry->key, entry->value);
    }
}

void ctable_free(CTABLE *cache) {
    // Saving the old name lets a delete callback free another cache without disturbing the walk in
    // progress here.
    CTABLE *saved = ctable_being_freed;

    ctable_being_freed = cache;
    htable_free(cache->table, ctable_free_entry);
    ctable_being_freed = saved;
    myfree(cache);
}
