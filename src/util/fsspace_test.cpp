// fsspace_test.cpp - free space of a file system.
#include "fsspace.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(fsspace, reports_the_file_system_of_the_path_and_dies_without_one) {
    temp_dir dir;
    // The function of the same name hides the type, hence the word struct. Starting from zero
    // shows that the call stored the size.
    struct fsspace space = {.block_size = 0, .block_free = 0};
    fsspace(dir.path().c_str(), &space);
    EXPECT_GT(space.block_size, 0ul);

    EXPECT_EXIT(fsspace(dir.file("missing").c_str(), &space), testing::ExitedWithCode(1),
                "fatal: statvfs .*/missing: No such file or directory");
}

} // namespace
