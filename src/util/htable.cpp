// htable.cpp - string-keyed chained hash table.
#include "htable.h"

#include "htable_private.h"
#include "msg.h"
#include "mymalloc.h"

#include <cstring>

namespace {

HTABLE_INFO **htable_alloc_buckets(int size) {
    HTABLE_INFO **data =
        static_cast<HTABLE_INFO **>(mymalloc(static_cast<ssize_t>(size * sizeof(HTABLE_INFO *))));
    for (int i = 0; i < size; i++)
        data[i] = nullptr;
    return data;
}

void htable_link(HTABLE *table, HTABLE_INFO *info) {
    HTABLE_INFO **head = table->data + htable_hash_string(info->key, table->size);

    info->prev = nullptr;
    info->next = *head;
    if (*head)
        (*head)->prev = info;
    *head = info;
}

// Old buckets in order, each chain from its head, each entry pushed onto
// the head of its new bucket.
void htable_grow(HTABLE *table) {
    HTABLE_INFO **old_data = table->data;
    int old_size = table->size;

    table->size = 2 * old_size + 1;
    table->data = htable_alloc_buckets(table->size);
    for (int i = 0; i < old_size; i++) {
        HTABLE_INFO *next;
        for (HTABLE_INFO *info = old_data[i]; info; info = next) {
            next = info->next;
            htable_link(table, info);
        }
    }
    myfree(old_data);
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
    table->data = htable_alloc_buckets(table->size);
    table->seq_bucket = nullptr;
    table->seq_element = nullptr;
    return table;
}

HTABLE_INFO *htable_enter(HTABLE *table, const char *key, void *value) {
    // Growing during a walk would reorder the buckets under the cursor.
    if (table->used >= table->size && table->seq_element == nullptr)
        htable_grow(table);

    HTABLE_INFO *info = static_cast<HTABLE_INFO *>(mymalloc(sizeof(*info)));
    info->key = mystrdup(key);
    info->value = value;
    htable_link(table, info);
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

    HTABLE_INFO **head = table->data + htable_hash_string(key, table->size);
    if (table->seq_element == info) {
        table->seq_element = info->next;
        htable_seq_settle(table);
    }
    if (info->next)
        info->next->prev = info->prev;
    if (info->prev)
        info->prev->next = info->next;
    else
        *head = info->next;
    table->used--;
    htable_free_entry(info, free_fn);
}

void htable_free(HTABLE *table, HTABLE_FREE_FN free_fn) {
    if (table == nullptr)
        return;
    for (int i = 0; i < table->size; i++) {
        HTABLE_INFO *next;
        for (HTABLE_INFO *info = table->data[i]; info; info = next) {
            next = info->next;
            htable_free_entry(info, free_fn);
        }
    }
    myfree(table->data);
    myfree(table);
}

void htable_walk(HTABLE *table, HTABLE_ACTION_FN action, void *context) {
    if (table == nullptr)
        return;
    for (int i = 0; i < table->size; i++) {
        HTABLE_INFO *next;
        for (HTABLE_INFO *info = table->data[i]; info; info = next) {
            next = info->next;
            action(info, context);
        }
    }
}

HTABLE_INFO **htable_list(HTABLE *table) {
    int used = table ? table->used : 0;
    HTABLE_INFO **list = static_cast<HTABLE_INFO **>(
        mymalloc(static_cast<ssize_t>((used + 1) * sizeof(HTABLE_INFO *))));
    int count = 0;

    if (table)
        for (int i = 0; i < table->size; i++)
            for (HTABLE_INFO *info = table->data[i]; info; info = info->next)
                list[count++] = info;
    list[count] = nullptr;
    return list;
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
