// htable_private.h - the bucket hash shared by the string-keyed and the
// binary-key hash tables, so that both place keys identically.
#pragma once

#include <cstddef>
#include <cstdint>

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
