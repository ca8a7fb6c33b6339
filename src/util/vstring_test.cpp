// vstring_test.cpp - growable strings: growth, copies, truncation,
// insertion, formatting, ownership transfer and the panics of misuse.
#include "mymalloc.h"
#include "scoped.h"
#include "test_support.h"
#include "vstring.h"

#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// With the default capacity of 1, any non-empty text makes the copy grow the area. Tests that care
// when growth happens pass their own capacity.
vstring_ptr make(const char *text, ssize_t capacity = 1) {
    vstring_ptr vp(vstring_alloc(capacity));
    vstring_strcpy(vp.get(), text);
    return vp;
}

// Built from the stored length, so embedded NUL bytes are compared too and the content needs no
// terminator.
std::string content(const VSTRING *vp) {
    return std::string(vstring_str(vp), static_cast<size_t>(VSTRING_LEN(vp)));
}

bool is_terminated(const VSTRING *vp) {
    // cnt is tested first because in a full area the end pointer is one past the last allocated
    // byte and must not be read.
    return vp->vbuf.cnt > 0 && *vstring_end(vp) == 0;
}

TEST(vstring, alloc_gives_exact_capacity_and_growth_doubles) {
    vstring_ptr vp(vstring_alloc(1));
    EXPECT_EQ(vp->vbuf.len, 1);
    EXPECT_TRUE(is_terminated(vp.get()));
    EXPECT_EQ(VSTRING_LEN(vp.get()), 0);

    // Records each change of capacity. The area grows only when a byte finds it full, so the 2nd,
    // 3rd, 5th and 9th letters trigger the steps to 2, 4, 8 and 16.
    std::vector<ssize_t> capacities{vp->vbuf.len};
    for (char ch : std::string("abcdefghij")) {
        VSTRING_ADDCH(vp.get(), ch);
        if (vp->vbuf.len != capacities.back())
            capacities.push_back(vp->vbuf.len);
    }
    EXPECT_EQ(capacities, (std::vector<ssize_t>{1, 2, 4, 8, 16}));
    VSTRING_TERMINATE(vp.get());
    EXPECT_STREQ(vstring_str(vp.get()), "abcdefghij");

    // A block copy grows at once, with room for its terminator.
    vstring_ptr copy = make("abcdefghij");
    EXPECT_EQ(content(copy.get()), "abcdefghij");
    EXPECT_TRUE(is_terminated(copy.get()));
    // Ten letters and the terminator need 11 bytes. Growing from 1 by the missing 10 gives exactly
    // 11; the upper limit also admits plain doubling.
    EXPECT_GE(copy->vbuf.len, 11);
    EXPECT_LE(copy->vbuf.len, 16);
}

TEST(vstring, copy_and_append_forms) {
    vstring_ptr vp = make("old content");
    vstring_strncpy(vp.get(), "abcdef", 3);
    EXPECT_STREQ(vstring_str(vp.get()), "abc");
    vstring_strncat(vp.get(), "de\0fg", 4); // stops at the NUL
    EXPECT_STREQ(vstring_str(vp.get()), "abcde");
    // A zero or negative limit appends nothing here, whereas vstring_memcat panics on a negative
    // length.
    vstring_strncat(vp.get(), "xyz", 0);
    vstring_strncat(vp.get(), "xyz", -1);
    EXPECT_STREQ(vstring_str(vp.get()), "abcde");
    vstring_strcat(vp.get(), "f");
    EXPECT_STREQ(vstring_str(vp.get()), "abcdef");

    vstring_memcpy(vp.get(), "a\0b", 3);
    EXPECT_EQ(content(vp.get()), std::string("a\0b", 3));
    vstring_memcat(vp.get(), "\0c", 2);
    EXPECT_EQ(content(vp.get()), std::string("a\0b\0c", 5));
    EXPECT_EQ(vstring_memchr(vp.get(), 'b'), vstring_str(vp.get()) + 2);
    EXPECT_EQ(vstring_memchr(vp.get(), 'z'), nullptr);
    VSTRING_TERMINATE(vp.get());
    // The terminator lies outside the counted length, so the zero byte found is the embedded one
    // at index 1.
    EXPECT_EQ(vstring_memchr(vp.get(), 0), vstring_str(vp.get()) + 1);
}

TEST(vstring, appending_its_own_content_survives_growth) {
    // Capacity 4 is exactly full with "abc" and its terminator. Each of the five rounds then
    // outgrows the area, from 4 up to 128 bytes, so the source pointer can go stale during the
    // append and has to be recomputed from its offset.
    vstring_ptr vp = make("abc", 4);
    for (int i = 0; i < 5; i++)
        vstring_strcat(vp.get(), vstring_str(vp.get()));
    std::string want;
    for (int i = 0; i < 32; i++)
        want += "abc";
    EXPECT_EQ(content(vp.get()), want);
    vstring_memcat(vp.get(), vstring_str(vp.get()) + 93, 3);
    EXPECT_EQ(content(vp.get()).substr(93), "abcabc");

    // Copying a part of the content over the content.
    VSTRING_TERMINATE(vp.get());
    // The source is measured after the string is reset, so this relies on the reset leaving the
    // old bytes in place. Offset 90 of 99 bytes leaves nine to copy.
    vstring_strcpy(vp.get(), vstring_str(vp.get()) + 90);
    EXPECT_STREQ(vstring_str(vp.get()), "abcabcabc");
    // Source bytes 1 to 4 overlap destination bytes 0 to 3, which needs memmove. The result has no
    // new terminator, hence the check by length.
    vstring_memcpy(vp.get(), vstring_str(vp.get()) + 1, 4);
    EXPECT_EQ(content(vp.get()), "bcab");
}

TEST(vstring, truncate_keeps_head_or_tail) {
    // A negative len keeps that many bytes from the tail: -3 on "abcdef" moves "def" to the front.
    // A request for the whole content or more changes nothing. The last case is the smallest
    // ssize_t, which cannot be negated without overflow.
    struct {
        const char *in;
        ssize_t len;
        const char *want;
    } cases[] = {
        {.in = "abcdef", .len = -3, .want = "def"},
        {.in = "abc", .len = -10, .want = "abc"},
        {.in = "abc", .len = -3, .want = "abc"},
        {.in = "abc", .len = 2, .want = "ab"},
        {.in = "abc", .len = 5, .want = "abc"},
        {.in = "abc", .len = 0, .want = ""},
        {.in = "abc", .len = -SSIZE_MAX - 1, .want = "abc"},
    };

    for (const auto &c : cases) {
        vstring_ptr vp = make(c.in);
        vstring_truncate(vp.get(), c.len);
        EXPECT_EQ(content(vp.get()), c.want) << c.in << " " << c.len;
    }
}

TEST(vstring, insert_and_prepend) {
    // The ten-digit case fills the area exactly: capacity 3 grows by the missing 9 to 12, and the
    // content is then 12 bytes long. Terminating it has to make room once more, which the
    // is_terminated check below confirms.
    struct {
        const char *in;
        ssize_t start;
        const char *add;
        const char *want;
    } cases[] = {
        {.in = "bc", .start = 0, .add = "a", .want = "abc"},
        {.in = "ad", .start = 1, .add = "bc", .want = "abcd"},
        {.in = "ab", .start = 1, .add = "", .want = "ab"},
        {.in = "ab", .start = 1, .add = "0123456789", .want = "a0123456789b"},
    };

    for (const auto &c : cases) {
        vstring_ptr vp = make(c.in);
        vstring_insert(vp.get(), c.start, c.add, static_cast<ssize_t>(strlen(c.add)));
        EXPECT_STREQ(vstring_str(vp.get()), c.want) << c.in << " " << c.start;
        EXPECT_TRUE(is_terminated(vp.get()));
    }

    vstring_ptr vp = make("world");
    vstring_prepend(vp.get(), "hello, ", 7);
    EXPECT_STREQ(vstring_str(vp.get()), "hello, world");
    // Prepending to empty content is allowed, while vstring_insert at 0 panics there because start
    // must be below the length.
    vstring_ptr empty = make("");
    vstring_prepend(empty.get(), "x", 1);
    EXPECT_STREQ(vstring_str(empty.get()), "x");
}

TEST(vstring, formatted_text_replaces_appends_and_prepends) {
    vstring_ptr vp = make("old");
    vstring_sprintf(vp.get(), "%s=%d", "x", 5);
    EXPECT_STREQ(vstring_str(vp.get()), "x=5");
    vstring_sprintf_append(vp.get(), ", %s", "y");
    EXPECT_STREQ(vstring_str(vp.get()), "x=5, y");

    struct {
        const char *in;
        const char *want;
    } cases[] = {
        {.in = "abc", .want = "x=5abc"},
        {.in = "", .want = "x=5"},
        {.in = "a long tail that forces growth", .want = "x=5a long tail that forces growth"},
    };

    for (const auto &c : cases) {
        // For "abc" the buffer passes through "abcx=5" and "abcx=5abc" before the first six bytes
        // from offset 3 slide down. The small capacity makes the long tail grow the area during
        // these steps.
        vstring_ptr pp = make(c.in, 4);
        vstring_sprintf_prepend(pp.get(), "x=%d", 5);
        EXPECT_STREQ(vstring_str(pp.get()), c.want);
        // Catches a length still counting the leftover copy, which the string comparison would
        // miss because it stops at the terminator.
        EXPECT_EQ(VSTRING_LEN(pp.get()), static_cast<ssize_t>(strlen(c.want)));
        EXPECT_TRUE(is_terminated(pp.get()));
    }
}

TEST(vstring, export_and_import_transfer_the_area) {
    // The string takes over the duplicated area, which must come from the mymalloc family because
    // later growth passes it to myrealloc. A raw pointer is used since vstring_export frees the
    // VSTRING itself.
    VSTRING *vp = vstring_import(mystrdup("hello"));
    EXPECT_EQ(VSTRING_LEN(vp), 5);
    EXPECT_EQ(vp->vbuf.len, 6);
    // The one free byte is the slot of the terminator, so the append below must reallocate the
    // imported area.
    EXPECT_EQ(vp->vbuf.cnt, 1);
    EXPECT_EQ(vp->maxlen, 0);
    vstring_strcat(vp, ", world");
    EXPECT_STREQ(vstring_str(vp), "hello, world");

    // Only the VSTRING is freed here. The character area now belongs to the caller, and vp must
    // not be used again.
    char *str = vstring_export(vp);
    EXPECT_STREQ(str, "hello, world");
    myfree(str);
}

TEST(vstring, ctl_records_a_max_length) {
    vstring_ptr vp = make("abc");
    // The end marker is required, since vstring_ctl keeps reading arguments until it meets one.
    vstring_ctl(vp.get(), CA_VSTRING_CTL_MAXLEN(100), CA_VSTRING_CTL_END);
    EXPECT_EQ(vp->maxlen, 100);
    vstring_strcat(vp.get(), std::string(200, 'x').c_str()); // not enforced
    EXPECT_EQ(VSTRING_LEN(vp.get()), 203);
}

TEST(vstring, misuse_panics) {
    // Each misuse is wrapped in a function so that it runs inside the child process; a panic
    // aborts and would otherwise end the whole test run.
    struct {
        const char *what;
        std::function<void()> misuse;
        const char *want;
    } cases[] = {
        {.what = "empty capacity",
         .misuse = [] { vstring_alloc(0); },
         .want = "vstring_alloc: bad length 0"},
        {.what = "insert at the end",
         .misuse = [] { vstring_insert(make("ab").get(), 2, "x", 1); },
         .want = "vstring_insert: bad start 2"},
        {.what = "insert before the start",
         .misuse = [] { vstring_insert(make("ab").get(), -1, "x", 1); },
         .want = "vstring_insert: bad start -1"},
        {.what = "insert into empty content",
         .misuse = [] { vstring_insert(make("").get(), 0, "x", 1); },
         .want = "vstring_insert: bad start 0"},
        {.what = "insert a negative length",
         .misuse = [] { vstring_insert(make("ab").get(), 0, "x", -1); },
         .want = "vstring_insert: bad length -1"},
        {.what = "prepend a negative length",
         .misuse = [] { vstring_prepend(make("ab").get(), "x", -1); },
         .want = "vstring_prepend: bad length -1"},
        {.what = "reserve a negative length",
         .misuse = [] { VSTRING_SPACE(make("ab").get(), -5); },
         .want = "vstring_buf_space: bad length -5"},
        {.what = "append a negative length",
         .misuse = [] { vstring_memcat(make("ab").get(), "x", -1); },
         .want = "vstring_buf_space: bad length -1"},
        {.what = "read a string",
         .misuse = [] { vbuf_get(&make("ab")->vbuf); },
         .want = "vstring_buf_get: write-only buffer"},
        {.what = "negative max length",
         .misuse =
             [] { vstring_ctl(make("ab").get(), CA_VSTRING_CTL_MAXLEN(-1), CA_VSTRING_CTL_END); },
         .want = "vstring_ctl: bad max length -1"},
        {.what = "unknown control",
         .misuse = [] { vstring_ctl(make("ab").get(), 7, CA_VSTRING_CTL_END); },
         .want = "vstring_ctl: unknown code: 7"},
    };

    for (const auto &c : cases) {
        child_result r = run_in_child([&] { c.misuse(); });
        EXPECT_TRUE(r.killed_by(SIGABRT)) << c.what << ": status " << r.status;
        // Searches for the message instead of comparing all of stderr, so text around it does not
        // matter.
        EXPECT_NE(r.err.find(std::string("panic: ") + c.want), std::string::npos)
            << c.what << ": " << r.err;
    }
}

TEST(vstring, growth_beyond_the_largest_size_is_fatal) {
    child_result r = run_in_child([] {
        vstring_ptr vp = make("");
        // Pretend the area is nearly as large as a size can be.
        vp->vbuf.len = SSIZE_MAX - 5;
        vp->vbuf.cnt = 0;
        VSTRING_SPACE(vp.get(), 10);
    });
    // Overflow is reported as a fatal error with exit status 1, unlike the misuse cases, which die
    // by SIGABRT.
    EXPECT_TRUE(r.exited_with(1)) << r.status;
    EXPECT_EQ(r.err, "unknown: fatal: vstring_extend: length overflow\n");
}

} // namespace
