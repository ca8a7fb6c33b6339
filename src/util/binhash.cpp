// binhash.cpp - hash table keyed by byte ranges.
#include "binhash.h"

#include "htable_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstring>

namespace {

// Every bucket index in this table comes from here. It depends on the bucket count, so an index
// computed before the table grows is useless afterwards.
unsigned binhash_bucket(const void *key, int key_len, int size) {
    return htable_hash_bytes(static_cast<const char *>(key), static_cast<size_t>(key_len), size);
}

unsigned binhash_info_bucket(const BINHASH_INFO *info, int size) {
    return binhash_bucket(info->key, info->key_len, size);
}

// free_fn also gets null values, so it has to accept them. Without a free_fn the value stays with
// its owner, and only the key copy and the entry go.
void binhash_free_entry(BINHASH_INFO *info, BINHASH_FREE_FN free_fn) {
    myfree(info->key);
    if (free_fn)
        free_fn(info->value);
    myfree(info);
}

} // namespace

BINHASH *binhash_create(int size) {
    BINHASH *table = static_cast<BINHASH *>(mymalloc(sizeof(*table)));

    table->size = htable_bucket_count(size);
    table->used = 0;
    table->data = htable_chain_buckets<BINHASH_INFO>(table->size);
    return table;
}

BINHASH_INFO *binhash_enter(BINHASH *table, const void *key, int key_len, void *value) {
    if (key_len < 0)
        msg_panic("binhash_enter: bad key length %d", key_len);
    // Growth comes before the bucket is computed below, because it changes table->size. With 13
    // buckets, the fourteenth entry finds used == size and grows the table first.
    if (table->used >= table->size)
        htable_chain_grow(table, binhash_info_bucket);

    BINHASH_INFO *info = static_cast<BINHASH_INFO *>(mymalloc(sizeof(*info)));
    // The allocator takes no empty blocks; an empty key still gets one.
    info->key = key_len > 0 ? mymemdup(key, key_len) : mymalloc(1);
    info->key_len = key_len;
    info->value = value;
    // There is no search for an equal key: a duplicate gets an entry of its own, and lookups
    // return the one nearest the head of the chain.
    htable_chain_push(table->data + binhash_info_bucket(info, table->size), info);
    table->used++;
    return info;
}

BINHASH_INFO *binhash_locate(BINHASH *table, const void *key, int key_len) {
    if (table == nullptr)
        return nullptr;

    const char *kp = static_cast<const char *>(key);
    for (BINHASH_INFO *info = table->data[binhash_bucket(key, key_len, table->size)]; info;
         info = info->next) {
        const char *ip = static_cast<const char *>(info->key);
        // The length test comes first, so memcmp() stays inside both keys. Two empty keys match
        // without a look at their bytes, as the one-byte block of an empty key is never filled in.
        if (key_len == info->key_len &&
            (key_len == 0 || (kp[0] == ip[0] && memcmp(kp, ip, key_len) == 0)))
            return info;
    }
    return nullptr;
}

void *binhash_find(BINHASH *table, const void *key, int key_len) {
    BINHASH_INFO *info = binhash_locate(table, key, key_len);

    // Null means either no entry or an entry whose value is null; binhash_locate() tells the two
    // apart.
    return info ? info->value : nullptr;
}

void binhash_delete(BINHASH *table, const void *key, int key_len, BINHASH_FREE_FN free_fn) {
    if (table == nullptr)
        return;

    BINHASH_INFO *info = binhash_locate(table, key, key_len);
    if (info == nullptr)
        msg_panic("binhash_delete: unknown_key: \"%.*s\"", key_len, static_cast<const char *>(key));

    // The bucket is computed from the entry's own key, so unlinking has to precede the freeing.
    htable_chain_unlink(table->data + binhash_info_bucket(info, table->size), info);
    table->used--;
    binhash_free_entry(info, free_fn);
}

void binhash_free(BINHASH *table, BINHASH_FREE_FN free_fn) {
    if (table == nullptr)
        return;
    htable_chain_each(table->data, table->size,
                      [=](BINHASH_INFO *info) { binhash_free_entry(info, free_fn); });
    myfree(table->data);
    myfree(table);
}

void binhash_walk(BINHASH *table, BINHASH_ACTION_FN action, void *context) {
    if (table == nullptr)
        return;
    htable_chain_each(table->data, table->size, [=](BINHASH_INFO *info) { action(info, context); });
}

BINHASH_INFO **binhash_list(BINHASH *table) {
    if (table == nullptr)
        return htable_chain_list<BINHASH_INFO>(nullptr, 0, 0);
    return htable_chain_list(table->data, table->size, table->used);
}
