// htable.cpp - string-keyed chained hash table.
#include "htable.h"

#include "htable_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstring>
#include <unordered_set>

// The entries that a walk returned before the table grew under it. The
// walk then starts over in the new buckets and passes over these.
struct HTABLE_SEQ_RETURNED {
    std::unordered_set<const HTABLE_INFO *> entries;
};

namespace {

unsigned htable_bucket(const HTABLE_INFO *info, int size) {
    return htable_hash_string(info->key, size);
}

bool htable_seq_was_returned(const HTABLE *table, const HTABLE_INFO *info) {
    return table->seq_returned != nullptr && table->seq_returned->entries.contains(info);
}

void htable_seq_forget(HTABLE *table) {
    delete table->seq_returned;
    table->seq_returned = nullptr;
}

// Moves the sequence cursor to the next entry not yet returned, at or
// after the cursor entry (or, when that is null, after the cursor bucket).
// Past the last entry the walk is over.
void htable_seq_settle(HTABLE *table) {
    for (;;) {
        while (table->seq_element && htable_seq_was_returned(table, table->seq_element))
            table->seq_element = table->seq_element->next;
        if (table->seq_element)
            return;
        if (++table->seq_bucket >= table->data + table->size)
            break;
        table->seq_element = *table->seq_bucket;
    }
    htable_seq_forget(table);
}

// Grows the table under a walk: the walk restarts in the new buckets and
// passes over every entry that precedes its cursor in the old ones.
void htable_seq_grow(HTABLE *table) {
    if (table->seq_returned == nullptr)
        table->seq_returned = new HTABLE_SEQ_RETURNED;
    for (HTABLE_INFO **bucket = table->data; bucket <= table->seq_bucket; bucket++)
        for (HTABLE_INFO *info = *bucket; info && info != table->seq_element; info = info->next)
            table->seq_returned->entries.insert(info);
    htable_chain_grow(table, htable_bucket);
    table->seq_bucket = table->data;
    table->seq_element = table->data[0];
    htable_seq_settle(table);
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
    table->seq_returned = nullptr;
    return table;
}

HTABLE_INFO *htable_enter(HTABLE *table, const char *key, void *value) {
    // A walk left unfinished must not keep the table from growing.
    if (table->used >= table->size) {
        if (table->seq_element != nullptr)
            htable_seq_grow(table);
        else
            htable_chain_grow(table, htable_bucket);
    }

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
    // The address may come back for a new entry.
    if (table->seq_returned != nullptr)
        table->seq_returned->entries.erase(info);
    htable_chain_unlink(table->data + htable_bucket(info, table->size), info);
    table->used--;
    htable_free_entry(info, free_fn);
}

void htable_free(HTABLE *table, HTABLE_FREE_FN free_fn) {
    if (table == nullptr)
        return;
    htable_chain_each(table->data, table->size,
                      [=](HTABLE_INFO *info) { htable_free_entry(info, free_fn); });
    htable_seq_forget(table);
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
        htable_seq_forget(table);
        table->seq_bucket = table->data;
        table->seq_element = table->data[0];
        htable_seq_settle(table);
        break;
    case HTABLE_SEQ_NEXT:
        break;
    default:
        table->seq_element = nullptr;
        htable_seq_forget(table);
        break;
    }
    HTABLE_INFO *result = table->seq_element;
    if (result) {
        table->seq_element = result->next;
        htable_seq_settle(table);
    }
    return result;
}
