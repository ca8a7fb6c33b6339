// connkeep_multi.cpp - the in-memory connection cache.
#include "connkeep_multi.h"

#include "events.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"
#include "ring.h"
#include "vstring.h"

#include <cstring>
#include <unistd.h>

namespace {

// Destinations refer to endpoints by label text, not by pointer, so entries of either table can
// expire without touching the other.
struct CONNKEEP_MULTI {
    // Has to stay the first member: multi_of casts a CONNKEEP pointer straight to the whole
    // structure.
    CONNKEEP connkeep;  // the interface
    HTABLE *dest_cache; // destination label -> CONNKEEP_MULTI_HEAD
    HTABLE *endp_cache; // endpoint label -> CONNKEEP_MULTI_HEAD
    // Counts endpoint entries: save_endp adds one, drop_endp takes one away. Destination entries
    // do not change it.
    int sess_count;     // cached connections
};

// The entries of one label, newest first.
struct CONNKEEP_MULTI_HEAD {
    // The list head, not an entry. When its successor is itself, the label has no entries.
    RING ring;
    // Borrowed from the hash table entry, so it is valid only while the label is in its table.
    const char *parent_key; // the label: the hash table entry's key
    // A timer callback gets just the entry. This leads it back to the tables and the count.
    CONNKEEP_MULTI *cache;
};

// One cached connection. It owns the descriptor and the property string until a find, expiry or
// the cache's end.
struct CONNKEEP_MULTI_ENDP {
    RING ring;
    CONNKEEP_MULTI_HEAD *head;
    int fd; // -1 once handed out
    char *endp_prop;
};

// One destination-to-endpoint link with its own copies of both strings. The endpoint named need
// not have a cached connection.
struct CONNKEEP_MULTI_DEST {
    RING ring;
    CONNKEEP_MULTI_HEAD *head;
    char *endp_label;
    char *dest_prop;
};

CONNKEEP_MULTI *multi_of(CONNKEEP *cache) {
    return reinterpret_cast<CONNKEEP_MULTI *>(cache);
}

// Valid only for the ring of an entry. Walks must stop at the head's ring before converting.
CONNKEEP_MULTI_ENDP *endp_of(RING *ring) {
    return RING_TO_APPL(ring, CONNKEEP_MULTI_ENDP, ring);
}

CONNKEEP_MULTI_DEST *dest_of(RING *ring) {
    return RING_TO_APPL(ring, CONNKEEP_MULTI_DEST, ring);
}

// Whether an entry goes alone (expiry, a find), so that an emptied label
// leaves its hash table, or with the whole cache, whose tables go anyway.
enum class drop_scope { single, all };

// A new head starts empty, and empty heads are removed only when an entry is dropped. The caller
// must therefore add an entry, or the label stays and is counted.
CONNKEEP_MULTI_HEAD *head_find_or_create(CONNKEEP_MULTI *cache, HTABLE *table, const char *label) {
    auto *head = static_cast<CONNKEEP_MULTI_HEAD *>(htable_find(table, label));
    if (head == nullptr) {
        head = static_cast<CONNKEEP_MULTI_HEAD *>(mymalloc(sizeof(CONNKEEP_MULTI_HEAD)));
        ring_init(&head->ring);
        // Keeps the table's key and not the caller's string, which may not outlive the call.
        head->parent_key = htable_enter(table, label, head)->key;
        head->cache = cache;
    }
    return head;
}

// Frees the head along with its table entry when the ring is empty, so callers must not use the
// head afterwards.
void head_delete_if_empty(HTABLE *table, CONNKEEP_MULTI_HEAD *head) {
    if (ring_succ(&head->ring) == &head->ring)
        htable_delete(table, head->parent_key, myfree);
}

// Declared early because the two functions need each other: the callback drops the entry, and the
// drop names the callback to cancel its timer.
void drop_endp(CONNKEEP_MULTI_ENDP *endp, drop_scope scope);

void expire_endp(int, void *context) {
    drop_endp(static_cast<CONNKEEP_MULTI_ENDP *>(context), drop_scope::single);
}

// Shared end of an endpoint entry, whether by find, expiry or freeing the cache. Both the entry
// and, with a single drop, its head may be gone on return.
void drop_endp(CONNKEEP_MULTI_ENDP *endp, drop_scope scope) {
    const char *myname = "connkeep_multi_drop_endp";
    CONNKEEP_MULTI_HEAD *head = endp->head;

    if (msg_verbose)
        msg_info("%s: endp_prop=%s fd=%d", myname, endp->endp_prop, endp->fd);
    // A timer is identified by callback and context together, so this pair must match the one in
    // save_endp. A timer left behind would fire on freed memory.
    event_cancel_timer(expire_endp, endp);
    ring_detach(&endp->ring);
    // Comes before the head may be freed just below, since the cache is reached through it.
    head->cache->sess_count -= 1;
    if (scope == drop_scope::single)
        head_delete_if_empty(head->cache->endp_cache, head);
    // A find sets fd to -1 before the drop, so a connection handed to the caller is not closed
    // here.
    if (endp->fd >= 0 && close(endp->fd) < 0)
        msg_warn("%s: close(%d): %m", myname, endp->fd);
    myfree(endp->endp_prop);
    myfree(endp);
}

void drop_dest(CONNKEEP_MULTI_DEST *dest, drop_scope scope);

void expire_dest(int, void *context) {
    drop_dest(static_cast<CONNKEEP_MULTI_DEST *>(context), drop_scope::single);
}

// Follows the same order as drop_endp: cancel the timer, detach, then test for an empty label.
// There is no descriptor to close and no count to adjust.
void drop_dest(CONNKEEP_MULTI_DEST *dest, drop_scope scope) {
    CONNKEEP_MULTI_HEAD *head = dest->head;

    if (msg_verbose)
        msg_info("%s: dest_prop=%s endp_label=%s", "connkeep_multi_drop_dest", dest->dest_prop,
                 dest->endp_label);
    event_cancel_timer(expire_dest, dest);
    ring_detach(&dest->ring);
    if (scope == drop_scope::single)
        head_delete_if_empty(head->cache->dest_cache, head);
    myfree(dest->endp_label);
    myfree(dest->dest_prop);
    myfree(dest);
}

// Takes ownership of fd. Equal labels and properties are not merged, since each call brings a
// separate connection. A ttl of 0 is allowed and expires at the next event pass.
void connkeep_multi_save_endp(CONNKEEP *connkeep, int ttl, const char *endp_label,
                              const char *endp_prop, int fd) {
    const char *myname = "connkeep_multi_save_endp";
    CONNKEEP_MULTI *cache = multi_of(connkeep);

    if (ttl < 0)
        msg_panic("%s: bad ttl: %d", myname, ttl);
    CONNKEEP_MULTI_HEAD *head = head_find_or_create(cache, cache->endp_cache, endp_label);
    auto *endp = static_cast<CONNKEEP_MULTI_ENDP *>(mymalloc(sizeof(CONNKEEP_MULTI_ENDP)));
    endp->head = head;
    endp->fd = fd;
    endp->endp_prop = mystrdup(endp_prop);
    // Appending to the head puts the entry right behind it. After saving p0, p1 and p2 the ring
    // reads p2, p1, p0, and a find takes p2.
    ring_append(&head->ring, &endp->ring);
    cache->sess_count += 1;
    event_request_timer(expire_endp, endp, ttl);
    if (msg_verbose)
        msg_info("%s: endp_label=%s -> endp_prop=%s fd=%d", myname, endp_label, endp_prop, fd);
}

// Takes the newest connection out of the cache, so one descriptor is never found twice. Without a
// match it returns -1 and leaves endp_prop as it was.
int connkeep_multi_find_endp(CONNKEEP *connkeep, const char *endp_label, VSTRING *endp_prop) {
    const char *myname = "connkeep_multi_find_endp";
    CONNKEEP_MULTI *cache = multi_of(connkeep);

    auto *head = static_cast<CONNKEEP_MULTI_HEAD *>(htable_find(cache->endp_cache, endp_label));
    if (head == nullptr) {
        if (msg_verbose)
            msg_info("%s: no endpoint cache: endp_label=%s", myname, endp_label);
        return -1;
    }
    RING *first = ring_succ(&head->ring);
    if (first == &head->ring) {
        if (msg_verbose)
            msg_info("%s: not found: endp_label=%s", myname, endp_label);
        return -1;
    }
    CONNKEEP_MULTI_ENDP *endp = endp_of(first);
    int fd = endp->fd;
    // Must precede drop_endp, which would otherwise close the descriptor being returned.
    endp->fd = -1; // the caller's now
    // Copied now, because the drop frees the entry's string.
    vstring_strcpy(endp_prop, endp->endp_prop);
    if (msg_verbose)
        msg_info("%s: found: endp_label=%s -> endp_prop=%s fd=%d", myname, endp_label,
                 endp->endp_prop, fd);
    drop_endp(endp, drop_scope::single);
    return fd;
}

// Saving a pair that the label already has only renews its time. A new pair gets its own entry.
void connkeep_multi_save_dest(CONNKEEP *connkeep, int ttl, const char *dest_label,
                              const char *dest_prop, const char *endp_label) {
    const char *myname = "connkeep_multi_save_dest";
    CONNKEEP_MULTI *cache = multi_of(connkeep);

    if (ttl < 0)
        msg_panic("%s: bad ttl: %d", myname, ttl);
    CONNKEEP_MULTI_HEAD *head = head_find_or_create(cache, cache->dest_cache, dest_label);
    CONNKEEP_MULTI_DEST *dest = nullptr;
    for (RING *ring = ring_succ(&head->ring); ring != &head->ring; ring = ring_succ(ring)) {
        CONNKEEP_MULTI_DEST *d = dest_of(ring);
        // Both strings must match: one endpoint with two different properties makes two entries. A
        // match keeps its place in the ring, so renewing an older entry does not make it the
        // newest.
        if (strcmp(d->endp_label, endp_label) == 0 && strcmp(d->dest_prop, dest_prop) == 0) {
            dest = d;
            break;
        }
    }
    bool refreshed = dest != nullptr;
    if (!refreshed) {
        dest = static_cast<CONNKEEP_MULTI_DEST *>(mymalloc(sizeof(CONNKEEP_MULTI_DEST)));
        dest->head = head;
        dest->endp_label = mystrdup(endp_label);
        dest->dest_prop = mystrdup(dest_prop);
        ring_append(&head->ring, &dest->ring);
    }
    // For a known entry this moves the existing timer. With a ttl of 5, saves at times 0 and 3
    // give one expiry at 8, not one at 5.
    event_request_timer(expire_dest, dest, ttl);
    if (msg_verbose)
        msg_info("%s: dest_label=%s -> dest_prop=%s endp_label=%s%s", myname, dest_label, dest_prop,
                 endp_label, refreshed ? " (refreshed)" : "");
}

// Tries the label's endpoints from newest to oldest and takes the first cached connection. The
// destination entry stays, so it can serve later connections to the same endpoint.
int connkeep_multi_find_dest(CONNKEEP *connkeep, const char *dest_label, VSTRING *dest_prop,
                             VSTRING *endp_prop) {
    const char *myname = "connkeep_multi_find_dest";
    CONNKEEP_MULTI *cache = multi_of(connkeep);

    auto *head = static_cast<CONNKEEP_MULTI_HEAD *>(htable_find(cache->dest_cache, dest_label));
    if (head == nullptr) {
        if (msg_verbose)
            msg_info("%s: no destination cache: dest_label=%s", myname, dest_label);
        return -1;
    }
    // Taking a connection drops only endpoint entries: this walk stays valid.
    for (RING *ring = ring_succ(&head->ring); ring != &head->ring; ring = ring_succ(ring)) {
        CONNKEEP_MULTI_DEST *dest = dest_of(ring);
        int fd = connkeep_multi_find_endp(connkeep, dest->endp_label, endp_prop);
        if (fd >= 0) {
            // Written only on success, after find_endp has already filled endp_prop.
            vstring_strcpy(dest_prop, dest->dest_prop);
            return fd;
        }
    }
    if (msg_verbose)
        msg_info("%s: not found: dest_label=%s", myname, dest_label);
    return -1;
}

// Destinations and endpoints are counted by label, sessions by connection: three connections under
// one endpoint label give endp_count 1 and sess_count 3.
void connkeep_multi_size(CONNKEEP *connkeep, CONNKEEP_SIZE *size) {
    CONNKEEP_MULTI *cache = multi_of(connkeep);

    *size = CONNKEEP_SIZE{
        .dest_count = cache->dest_cache->used,
        .endp_count = cache->endp_cache->used,
        .sess_count = cache->sess_count,
    };
}

// Called by htable_free for each label. The drops use drop_scope::all to leave the table alone
// while it is being freed, and the head is freed here instead.
void free_endp_head(void *ptr) {
    auto *head = static_cast<CONNKEEP_MULTI_HEAD *>(ptr);
    // Each drop frees the first entry, so the loop asks the head for a new first one every time.
    while (ring_succ(&head->ring) != &head->ring)
        drop_endp(endp_of(ring_succ(&head->ring)), drop_scope::all);
    myfree(head);
}

void free_dest_head(void *ptr) {
    auto *head = static_cast<CONNKEEP_MULTI_HEAD *>(ptr);
    while (ring_succ(&head->ring) != &head->ring)
        drop_dest(dest_of(ring_succ(&head->ring)), drop_scope::all);
    myfree(head);
}

void connkeep_multi_free(CONNKEEP *connkeep) {
    CONNKEEP_MULTI *cache = multi_of(connkeep);

    htable_free(cache->dest_cache, free_dest_head);
    htable_free(cache->endp_cache, free_endp_head);
    // Goes last: dropping endpoints still updates sess_count through head->cache.
    myfree(cache);
}

} // namespace

CONNKEEP *connkeep_multi_create(void) {
    auto *cache = static_cast<CONNKEEP_MULTI *>(mymalloc(sizeof(CONNKEEP_MULTI)));

    *cache = CONNKEEP_MULTI{
        .connkeep =
            CONNKEEP{
                .save_endp = connkeep_multi_save_endp,
                .find_endp = connkeep_multi_find_endp,
                .save_dest = connkeep_multi_save_dest,
                .find_dest = connkeep_multi_find_dest,
                .size = connkeep_multi_size,
                .free = connkeep_multi_free,
            },
        .dest_cache = htable_create(1),
        .endp_cache = htable_create(1),
        .sess_count = 0,
    };
    // The address of the first member, which multi_of turns back into the whole structure.
    return &cache->connkeep;
}
