/*
 * Runs one table of paths through sane_basename() and sane_dirname(), first with a buffer that the
 * caller owns and then with a null buffer, where the result lives in storage private to each
 * function.
 */
#include "sane_basename.h"

#include <gtest/gtest.h>

TEST(sane_basename, base_and_dir_parts) {
    struct {
        const char *path;
        const char *base;
        const char *dir;
    } cases[] = {
        {nullptr, ".", "."},
        {"", ".", "."},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"b", "b", "."},
        {"b//", "b", "."},
        {"/a", "a", "/"},
        {"//a//", "a", "/"},
        {"a//b", "b", "a"},
        {"a//b//", "b", "a"},
        {"/usr/lib/", "lib", "/usr"},
        {"/usr//lib/x", "x", "/usr//lib"},
    };

    VSTRING *buf = vstring_alloc(1);
    for (const auto &c : cases) {
        const char *shown = c.path ? c.path : "(null)";
        EXPECT_STREQ(sane_basename(buf, c.path), c.base) << shown;
        EXPECT_STREQ(sane_dirname(buf, c.path), c.dir) << shown;
        // Without a buffer each function keeps its own.
        const char *base = sane_basename(nullptr, c.path);
        // Called before base is checked: with storage in common, "/a" would leave "/" where "a" is
        // expected.
        const char *dir = sane_dirname(nullptr, c.path);
        EXPECT_STREQ(base, c.base) << shown;
        EXPECT_STREQ(dir, c.dir) << shown;
    }
    vstring_free(buf);
}
