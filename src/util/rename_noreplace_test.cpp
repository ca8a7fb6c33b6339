// rename_noreplace_test.cpp - renames that refuse to replace a file.
#include "rename_noreplace.h"
#include "test_support.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// The order matters: the refused rename must leave "from" in place, because the next rename moves
// that same file.
TEST(rename_noreplace, renames_onto_a_free_name_only) {
    temp_dir dir;
    write_file(dir.file("from"), "new");
    write_file(dir.file("taken"), "old");

    errno = 0;
    EXPECT_EQ(rename_noreplace(dir.file("from").c_str(), dir.file("taken").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir.file("taken")), "old");
    EXPECT_EQ(read_file(dir.file("from")), "new");

    EXPECT_EQ(rename_noreplace(dir.file("from").c_str(), dir.file("free").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("free")), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.file("from")));

    errno = 0;
    // Neither name exists. The workaround for a spurious error needs an existing target, so the
    // call still fails with the ENOENT of the rename.
    EXPECT_EQ(rename_noreplace(dir.file("gone").c_str(), dir.file("other").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
