// htable.cpp - string-keyed chained hash table.
#include "htable.h"

#include "htable_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstring>

namespace {

unsigned htable_bucket(const HTABLE_INFO *info, int size) {
    return htable_hash_string(info->key, size);
}

// Moves the sequence cursor forward to the next entry at or after the
// current bucket, when the cursor entry is null.
void htable_seq_settle(HTABLE *table) {
    while (table->seq_element == nullptr && ++table->seq_bucket < table->data + table->size)
        table->seq_element = *table->seq_bucket;
}

void htable_free_entry(HTABLE_INFO *info, HTABLE_FREE_FN free_fn) {
    myfree(info->key);
    if (free_fn && info->value)
        free_fn(info->value);
    myfree(info);
}

} // namespace

HTABLE *htable_create(int size) {
    HTABLE *table = static_cast<HTABLE *>(mymalloc(sizeof(*table)));

    table->size = htable_bucket_count(size);
    table->used = 0;
    table->data = htable_chain_buckets<HTABLE_INFO>(table->size);
    table->seq_bucket = nullptr;
    table->seq_element = nullptr;
    return table;
}

HTABLE_INFO *htable_enter(HTABLE *table, const char *key, void *value) {
    // Growing during a walk would reorder the buckets under the cursor.
    if (table->used >= table->size && table->seq_element == nullptr)
        htable_chain_grow(table, htable_bucket);

    HTABLE_INFO *info = static_cast<HTABLE_INFO *>(mymalloc(sizeof(*info)));
    info->key = mystrdup(key);
    info->value = value;
    htable_chain_push(table->data + htable_bucket(info, table->size), info);
    table->used++;
    return info;
}

HTABLE_INFO *htable_locate(HTABLE *table, const char *key) {
    if (table == nullptr)
        return nullptr;
    for (HTABLE_INFO *info = table->data[htable_hash_string(key, table->size)]; info;
         info = info->next)
        if (key[0] == info->key[0] && strcmp(key, info->key) == 0)
            return info;
    return nullptr;
}

void *htable_find(HTABLE *table, const char *key) {
    HTABLE_INFO *info = htable_locate(table, key);

    return info ? info->value : nullptr;
}

void htable_delete(HTABLE *table, const char *key, HTABLE_FREE_FN free_fn) {
    if (table == nullptr)
        return;

    HTABLE_INFO *info = htable_locate(table, key);
    if (info == nullptr)
        msg_panic("htable_delete: unknown_key: \"%s\"", key);

    if (table->seq_element == info) {
        table->seq_element = info->next;
        htable_seq_settle(table);
    }
    htable_chain_unlink(table->data + htable_bucket(info, table->size), info);
    table->used--;
    htable_free_entry(info, free_fn);
}

void htable_free(HTABLE *table, HTABLE_FREE_FN free_fn) {
    if (table == nullptr)
        return;
    htable_chain_each(table->data, table->size,
                      [=](HTABLE_INFO *info) { htable_free_entry(info, free_fn); });
    myfree(table->data);
    myfree(table);
}

void htable_walk(HTABLE *table, HTABLE_ACTION_FN action, void *context) {
    if (table == nullptr)
        return;
    htable_chain_each(table->data, table->size, [=](HTABLE_INFO *info) { action(info, context); });
}

HTABLE_INFO **htable_list(HTABLE *table) {
    if (table == nullptr)
        return htable_chain_list<HTABLE_INFO>(nullptr, 0, 0);
    return htable_chain_list(table->data, table->size, table->used);
}

HTABLE_INFO *htable_sequence(HTABLE *table, int how) {
    if (table == nullptr)
        return nullptr;

    switch (how) {
    case HTABLE_SEQ_FIRST:
        table->seq_bucket = table->data;
        table->seq_element = table->data[0];
        htable_seq_settle(table);
        break;
    case HTABLE_SEQ_NEXT:
        break;
    default:
        table->seq_element = nullptr;
        break;
    }
    HTABLE_INFO *result = table->seq_element;
    if (result) {
        table->seq_element = result->next;
        htable_seq_settle(table);
    }
    return result;
}
