// mymalloc.cpp - the checked memory allocator.
//
// Every block is preceded by a 16-byte header holding a signature and the
// length the caller asked for, so that release and resize can recognise
// foreign, corrupted and already-released blocks. Bytes that the caller
// has not written, and every byte of a released block, hold 0xff: code
// that reads uninitialised or freed memory sees 0xff rather than stale data.
#include "mymalloc.h"

#include "msg.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <errno.h>

namespace {

constexpr std::int32_t signature_live = 0xdead;
constexpr unsigned char fill_byte = 0xff;

// Aligned like the system allocator's results, so the caller's bytes
// that follow the header are aligned for any type.
struct alignas(std::max_align_t) MBLOCK {
    std::int32_t signature;
    ssize_t length;
};

constexpr ssize_t header_size = sizeof(MBLOCK);
static_assert(header_size == 16, "the block header must be 16 bytes");

// Shared by every empty string handed out; read-only, never released.
const char empty_string[] = "";

unsigned char *caller_bytes(MBLOCK *blk) {
    return reinterpret_cast<unsigned char *>(blk) + header_size;
}

MBLOCK *block_of(void *ptr) {
    return reinterpret_cast<MBLOCK *>(static_cast<unsigned char *>(ptr) - header_size);
}

// The total would overflow: report it as what it is, not enough memory.
[[noreturn]] void too_large(const char *myname, ssize_t len) {
    errno = ENOMEM;
    msg_fatal("%s: insufficient memory for %ld bytes: %m", myname, static_cast<long>(len));
}

void *stamp_block(MBLOCK *blk, ssize_t len) {
    blk->signature = signature_live;
    blk->length = len;
    return caller_bytes(blk);
}

// Validates a block on its way into myrealloc() or myfree() and marks it
// as no longer live, so that a second release is caught.
MBLOCK *check_block_in(void *ptr, const char *myname) {
    if (ptr == nullptr)
        msg_panic("%s: null pointer input", myname);
    MBLOCK *blk = block_of(ptr);
    if (blk->signature != signature_live)
        msg_panic("%s: corrupt or unallocated memory block", myname);
    blk->signature = 0;
    if (blk->length < 1)
        msg_panic("%s: corrupt memory block length", myname);
    return blk;
}

bool is_empty_string(const void *ptr) {
    return ptr == empty_string;
}

char *shared_empty_string() {
    return const_cast<char *>(empty_string);
}

} // namespace

void *mymalloc(ssize_t len) {
    if (len < 1)
        msg_panic("mymalloc: requested length %ld", static_cast<long>(len));
    if (len > SSIZE_MAX - header_size)
        too_large("mymalloc", len);
    auto *blk = static_cast<MBLOCK *>(malloc(static_cast<size_t>(len + header_size)));
    if (blk == nullptr)
        msg_fatal("mymalloc: insufficient memory for %ld bytes: %m", static_cast<long>(len));
    void *ptr = stamp_block(blk, len);
    memset(ptr, fill_byte, static_cast<size_t>(len));
    return ptr;
}

void *myrealloc(void *ptr, ssize_t len) {
    if (is_empty_string(ptr))
        return mymalloc(len);
    if (len < 1)
        msg_panic("myrealloc: requested length %ld", static_cast<long>(len));
    MBLOCK *blk = check_block_in(ptr, "myrealloc");
    ssize_t old_len = blk->length;
    if (len > SSIZE_MAX - header_size)
        too_large("myrealloc", len);
    auto *new_blk = static_cast<MBLOCK *>(realloc(blk, static_cast<size_t>(len + header_size)));
    if (new_blk == nullptr)
        msg_fatal("myrealloc: insufficient memory for %ld bytes: %m", static_cast<long>(len));
    unsigned char *bytes = static_cast<unsigned char *>(stamp_block(new_blk, len));
    if (len > old_len)
        memset(bytes + old_len, fill_byte, static_cast<size_t>(len - old_len));
    return bytes;
}

void myfree(void *ptr) {
    if (is_empty_string(ptr))
        return;
    MBLOCK *blk = check_block_in(ptr, "myfree");
    memset(blk, fill_byte, static_cast<size_t>(blk->length + header_size));
    free(blk);
}

void myfree_and_null(char **ptr) {
    if (*ptr) {
        myfree(*ptr);
        *ptr = nullptr;
    }
}

void myfree_secret_and_null(char **ptr) {
    if (*ptr) {
        explicit_bzero(*ptr, strlen(*ptr));
        myfree(*ptr);
        *ptr = nullptr;
    }
}

char *mystrdup(const char *str) {
    if (str == nullptr)
        msg_panic("mystrdup: null pointer argument");
    if (*str == 0)
        return shared_empty_string();
    size_t len = strlen(str);
    return static_cast<char *>(memcpy(mymalloc(static_cast<ssize_t>(len + 1)), str, len + 1));
}

char *mystrndup(const char *str, ssize_t len) {
    if (str == nullptr)
        msg_panic("mystrndup: null pointer argument");
    if (len < 0)
        msg_panic("mystrndup: requested length %ld", static_cast<long>(len));
    if (*str == 0)
        return shared_empty_string();
    size_t copy_len = strnlen(str, static_cast<size_t>(len));
    char *result = static_cast<char *>(mymalloc(static_cast<ssize_t>(copy_len + 1)));
    memcpy(result, str, copy_len);
    result[copy_len] = 0;
    return result;
}

void *mymemdup(const void *ptr, ssize_t len) {
    if (ptr == nullptr)
        msg_panic("mymemdup: null pointer argument");
    return memcpy(mymalloc(len), ptr, static_cast<size_t>(len));
}
