// mymalloc_test.cpp - the checked allocator: fill bytes, the shared empty
// string, copies, and the panics and fatal errors of misuse.
#include "mymalloc.h"
#include "test_support.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>

namespace {

bool all_bytes_are(const void *ptr, size_t len, unsigned char value) {
    const auto *bytes = static_cast<const unsigned char *>(ptr);
    for (size_t i = 0; i < len; i++)
        if (bytes[i] != value)
            return false;
    return true;
}

TEST(mymalloc, fresh_and_grown_bytes_are_0xff_and_resize_keeps_content) {
    auto *p = static_cast<char *>(mymalloc(5));
    EXPECT_TRUE(all_bytes_are(p, 5, 0xff));
    memcpy(p, "abcde", 5);

    // Growing from 5 to 8 must fill just bytes 5 to 7 and leave the first five alone, even if the
    // block moves.
    p = static_cast<char *>(myrealloc(p, 8));
    EXPECT_EQ(std::string(p, 5), "abcde");
    EXPECT_TRUE(all_bytes_are(p + 5, 3, 0xff));

    p = static_cast<char *>(myrealloc(p, 2));
    EXPECT_EQ(std::string(p, 2), "ab");
    myfree(p);
}

TEST(mymalloc, results_are_aligned_for_any_type) {
    // The lengths include both sides of 16, the header size, and one just above 4096. Each block
    // is checked again after being resized to three times its length.
    for (ssize_t len : {1, 3, 16, 17, 100, 4097}) {
        void *p = mymalloc(len);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << len;
        p = myrealloc(p, len * 3);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << len;
        myfree(p);
    }
}

TEST(mymalloc, empty_strings_share_one_block_that_release_ignores) {
    char *a = mystrdup("");
    // The empty source decides the result here; the bound of 5 plays no part.
    char *b = mystrndup("", 5);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "");
    myfree(a);
    myfree(a); // ignored, however often

    // Resizing the shared string yields a fresh block.
    auto *grown = static_cast<char *>(myrealloc(b, 10));
    // The shared string has no header to resize, so myrealloc() must hand out a new block, filled
    // like any fresh one.
    EXPECT_NE(grown, b);
    EXPECT_TRUE(all_bytes_are(grown, 10, 0xff));
    myfree(grown);

    // A non-empty string cut to nothing is a private block, not the shared one.
    char *cut = mystrndup("abc", 0);
    EXPECT_STREQ(cut, "");
    EXPECT_NE(cut, a);
    // Unlike the shared string this is a real one-byte block, so it needs its release.
    myfree(cut);
}

// A slot released twice, or holding the shared empty string, is fine: a
// second myfree() of the same block would panic.
TEST(mymalloc, release_and_null_leaves_a_slot_safe_to_release_again) {
    for (void (*release)(char **) : {myfree_and_null, myfree_secret_and_null}) {
        // "password" takes a private block and "" the shared string. The secret variant wipes
        // strlen() bytes, which is none for "", so the read-only string is not written to.
        for (const char *text : {"password", ""}) {
            char *slot = mystrdup(text);
            release(&slot);
            EXPECT_EQ(slot, nullptr) << text;
            // The slot is null by now and is skipped. Passing that null to myfree() itself would
            // panic.
            release(&slot);
            EXPECT_EQ(slot, nullptr) << text;
        }
    }
}

TEST(mymalloc, copies_are_private_and_bounded) {
    // The bounds lie below, at and above the length of 6. A bound of 10 must stop at the
    // terminator and not read beyond it.
    struct {
        const char *in;
        ssize_t max;
        const char *want;
    } cases[] = {
        {.in = "abcdef", .max = 3, .want = "abc"},
        {.in = "abcdef", .max = 6, .want = "abcdef"},
        {.in = "abcdef", .max = 10, .want = "abcdef"},
        {.in = "abcdef", .max = 1, .want = "a"},
    };

    for (const auto &c : cases) {
        char *copy = mystrndup(c.in, c.max);
        EXPECT_STREQ(copy, c.want) << c.in << " " << c.max;
        EXPECT_NE(copy, c.in);
        myfree(copy);
    }

    const char text[] = "hello";
    char *dup = mystrdup(text);
    EXPECT_STREQ(dup, text);
    EXPECT_NE(dup, text);
    myfree(dup);

    // The zero in the middle shows that mymemdup() goes by the length and does not stop as a
    // string copy would. The copy gets no terminator, hence memcmp().
    const char bytes[] = {'a', 0, 'b'};
    auto *mem = static_cast<char *>(mymemdup(bytes, 3));
    EXPECT_EQ(memcmp(mem, bytes, 3), 0);
    myfree(mem);
}

// A fake block: a header that looks live, in memory the allocator never
// handed out.
struct fake_block {
    // The layout must mirror the allocator's header: bytes starts at offset 16, so stepping back
    // 16 from it lands on signature.
    alignas(std::max_align_t) std::int32_t signature;
    ssize_t length;
    char bytes[16];
};

TEST(mymalloc, misuse_panics) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer reports the read of the released header first,
    // and exits instead of aborting.
    const char *double_free = "heap-use-after-free";
    constexpr bool sanitized = true;
#else
    const char *double_free = "panic: myfree: corrupt or unallocated memory block";
    constexpr bool sanitized = false;
#endif
    // Each misuse is stored as a function and run later in a child of its own, because a panic
    // ends the process. A new check in the allocator needs only another entry here.
    struct {
        const char *what;
        std::function<void()> misuse;
        const char *want;
    } cases[] = {
        {.what = "double release",
         .misuse =
             [] {
                 void *p = mymalloc(4);
                 myfree(p);
                 // The first release has already overwritten the signature, so this call no longer
                 // finds the live value.
                 myfree(p);
             },
         .want = double_free},
        {.what = "foreign block",
         .misuse =
             [] {
                 // All members are zero, so the signature test fails before the length is looked
                 // at.
                 fake_block fake{};
                 myfree(fake.bytes);
             },
         .want = "panic: myfree: corrupt or unallocated memory block"},
        {.what = "foreign block resized",
         .misuse =
             [] {
                 fake_block fake{};
                 myrealloc(fake.bytes, 10);
             },
         .want = "panic: myrealloc: corrupt or unallocated memory block"},
        {.what = "corrupt length",
         .misuse =
             [] {
                 // The signature has to equal the allocator's live value to get past the first
                 // test. Only then is the length of 0, below the minimum of 1, what triggers the
                 // panic.
                 fake_block fake{.signature = 0xdead, .length = 0, .bytes = {}};
                 myfree(fake.bytes);
             },
         .want = "panic: myfree: corrupt memory block length"},
        {.what = "null release",
         .misuse = [] { myfree(nullptr); },
         .want = "panic: myfree: null pointer input"},
        {.what = "null resize",
         .misuse = [] { myrealloc(nullptr, 4); },
         .want = "panic: myrealloc: null pointer input"},
        {.what = "zero length",
         .misuse = [] { mymalloc(0); },
         .want = "panic: mymalloc: requested length 0"},
        {.what = "negative length",
         .misuse = [] { mymalloc(-1); },
         .want = "panic: mymalloc: requested length -1"},
        {.what = "resize to zero",
         .misuse = [] { myrealloc(mymalloc(4), 0); },
         .want = "panic: myrealloc: requested length 0"},
        {.what = "empty copy of bytes",
         .misuse = [] { mymemdup("x", 0); },
         .want = "panic: mymalloc: requested length 0"},
        {.what = "null copy of bytes",
         .misuse = [] { mymemdup(nullptr, 1); },
         .want = "panic: mymemdup: null pointer argument"},
        {.what = "null string copy",
         .misuse = [] { mystrdup(nullptr); },
         .want = "panic: mystrdup: null pointer argument"},
        {.what = "null bounded copy",
         .misuse = [] { mystrndup(nullptr, 3); },
         .want = "panic: mystrndup: null pointer argument"},
        {.what = "negative bound",
         .misuse = [] { mystrndup("abc", -2); },
         .want = "panic: mystrndup: requested length -2"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] { c.misuse(); });
        // Compares pointers, not text: only the first case was given double_free itself, so the
        // exception for the sanitizer applies to that case alone.
        bool sanitizer_report = sanitized && c.want == double_free;
        EXPECT_TRUE(r.killed_by(SIGABRT) || (sanitizer_report && !r.exited_with(0)))
            << c.what << ": status " << r.status;
        // A search, not an exact match, because the tag comes before the message and a sanitizer
        // report has more text around it.
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.what << ": " << r.err;
    }
}

// The expected numbers assume a 64-bit ssize_t. The largest accepted length is SSIZE_MAX - 16,
// which leaves room for the header, so SSIZE_MAX - 15, or 9223372036854775792, is the smallest one
// refused. The allocator sets ENOMEM itself here, as no system call has failed, and %m turns it
// into the closing text.
TEST(mymalloc, lengths_the_system_cannot_hold_are_fatal) {
    struct {
        const char *what;
        std::function<void()> request;
        const char *want;
    } cases[] = {
        {.what = "header would overflow",
         .request = [] { mymalloc(SSIZE_MAX); },
         .want = "unknown: fatal: mymalloc: insufficient memory for 9223372036854775807 bytes: "
                 "Cannot allocate memory\n"},
        {.what = "header would overflow on resize",
         .request = [] { myrealloc(mymalloc(1), SSIZE_MAX - 15); },
         .want = "unknown: fatal: myrealloc: insufficient memory for 9223372036854775792 bytes: "
                 "Cannot allocate memory\n"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] { c.request(); });
        EXPECT_TRUE(r.exited_with(1)) << c.what << ": status " << r.status;
        // The whole output is compared, so a fatal error must print one line and nothing else. The
        // tag is "unknown" because the child never names itself.
        EXPECT_EQ(r.err, c.want) << c.what;
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator does not survive an address-space limit.
TEST(mymalloc, exhausted_memory_is_fatal) {
    child_result r = run_in_child([] {
        // The limit is 256 MiB and the request 1 GiB, so malloc() fails although the length passes
        // the overflow test. It is set inside the child, which keeps the test runner itself
        // unlimited.
        rlimit limit = {.rlim_cur = 256 << 20, .rlim_max = 256 << 20};
        setrlimit(RLIMIT_AS, &limit);
        mymalloc(1L << 30);
    });
    EXPECT_TRUE(r.exited_with(1)) << r.status;
    EXPECT_EQ(r.err, "unknown: fatal: mymalloc: insufficient memory for 1073741824 bytes: "
                     "Cannot allocate memory\n");
}
#endif

} // namespace
