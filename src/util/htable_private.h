// htable_private.h - the bucket hash and the bucket chains shared by the
// string-keyed and the binary-key hash tables, so that both place, order
// and walk their entries identically.
#pragma once

#include "mymalloc.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Shift-and-fold over the key bytes, each taken as a signed char and
// sign-extended into a 64-bit accumulator. Only bits 28..31 are folded
// back, so higher bits keep accumulating: the bucket is the full
// accumulator modulo the bucket count.
inline uint64_t htable_hash_step(uint64_t h, char byte) {
    h = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(byte)));
    if (uint64_t g = h & 0xF0000000U)
        h = h ^ (g >> 24) ^ g;
    return h;
}

inline unsigned htable_hash_string(const char *key, int size) {
    uint64_t h = 0;

    while (*key)
        h = htable_hash_step(h, *key++);
    return static_cast<unsigned>(h % static_cast<uint64_t>(size));
}

inline unsigned htable_hash_bytes(const char *key, size_t len, int size) {
    uint64_t h = 0;

    while (len-- > 0)
        h = htable_hash_step(h, *key++);
    return static_cast<unsigned>(h % static_cast<uint64_t>(size));
}

// Bucket count for a requested size: at least 13, always odd.
inline int htable_bucket_count(int size) {
    return (size < 13 ? 13 : size) | 1;
}

// The chain helpers below work on any entry type with next and prev
// members, and any table type with size and data (bucket heads) members.

// A new array of size empty buckets.
template <typename Info> Info **htable_chain_buckets(int size) {
    Info **data = static_cast<Info **>(mymalloc(static_cast<ssize_t>(size * sizeof(Info *))));
    for (int i = 0; i < size; i++)
        data[i] = nullptr;
    return data;
}

// Links info in at the head of the chain.
template <typename Info> void htable_chain_push(Info **head, Info *info) {
    info->prev = nullptr;
    info->next = *head;
    if (*head)
        (*head)->prev = info;
    *head = info;
}

// Unlinks info from the chain that starts at head.
template <typename Info> void htable_chain_unlink(Info **head, Info *info) {
    if (info->next)
        info->next->prev = info->prev;
    if (info->prev)
        info->prev->next = info->next;
    else
        *head = info->next;
}

// Calls fn(entry) for every entry in bucket order, each chain from its
// head. fn may unlink or free the entry it is given.
template <typename Info, typename Fn> void htable_chain_each(Info **data, int size, Fn fn) {
    for (int i = 0; i < size; i++) {
        Info *next;
        for (Info *info = data[i]; info; info = next) {
            next = info->next;
            fn(info);
        }
    }
}

// A new null-terminated array of the used entries in bucket order; the
// caller frees it with myfree().
template <typename Info> Info **htable_chain_list(Info **data, int size, int used) {
    Info **list = static_cast<Info **>(mymalloc(static_cast<ssize_t>((used + 1) * sizeof(Info *))));
    int count = 0;

    htable_chain_each(data, size, [&](Info *info) { list[count++] = info; });
    list[count] = nullptr;
    return list;
}

// Grows the table to 2 * size + 1 buckets: old buckets in order, each
// chain from its head, each entry pushed onto the head of the bucket that
// bucket_of(entry, new size) names. The old bucket array is freed.
template <typename Table, typename BucketFn>
void htable_chain_grow(Table *table, BucketFn bucket_of) {
    using Info = std::remove_pointer_t<std::remove_pointer_t<decltype(table->data)>>;
    Info **old_data = table->data;
    int old_size = table->size;

    table->size = 2 * old_size + 1;
    table->data = htable_chain_buckets<Info>(table->size);
    htable_chain_each(old_data, old_size, [&](Info *info) {
        htable_chain_push(table->data + bucket_of(info, table->size), info);
    });
    myfree(old_data);
}
