// scan_dir_test.cpp - walking directory trees level by level.
#include "scan_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {

// Reads the current level to its end. A set makes the comparison independent of readdir() order,
// and each name is copied before the next call can overwrite it.
std::set<std::string> entries(SCAN_DIR *scan) {
    std::set<std::string> names;
    while (const char *name = scan_dir_next(scan))
        names.insert(name);
    return names;
}

TEST(scan_dir, walks_down_and_back_up) {
    temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("A").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0700), 0);
    write_file(dir.file("top"), "");
    write_file(dir.file("A/inner"), "");

    SCAN_DIR *scan = scan_dir_open(dir.path().c_str());
    EXPECT_EQ(entries(scan), (std::set<std::string>{"A", "empty", "top"}));
    EXPECT_EQ(scan_dir_next(scan), nullptr) << "the end of a level is sticky";

    scan_dir_push(scan, "A");
    EXPECT_EQ(std::string(scan_dir_path(scan)), dir.path() + "/A");
    EXPECT_EQ(entries(scan), (std::set<std::string>{"inner"}));
    // The outer level is still open, so pop returns the handle itself rather than null.
    EXPECT_EQ(scan_dir_pop(scan), scan);
    EXPECT_EQ(std::string(scan_dir_path(scan)), dir.path());

    scan_dir_push(scan, "empty");
    EXPECT_EQ(scan_dir_next(scan), nullptr) << "only . and ..";
    scan_dir_push(scan, "."); // a level below a level
    EXPECT_EQ(std::string(scan_dir_path(scan)), dir.path() + "/empty/.");
    // Three levels are open here: the top directory, "empty" and "."; one close has to release
    // them all.
    EXPECT_EQ(scan_dir_close(scan), nullptr);

    scan = scan_dir_open(dir.path().c_str());
    // Popping the only level leaves the handle allocated, hence the close that follows.
    EXPECT_EQ(scan_dir_pop(scan), nullptr) << "no level remains";
    scan_dir_close(scan);
}

TEST(scan_dir, missing_subdirectory_is_fatal) {
    temp_dir dir;
    SCAN_DIR *scan = scan_dir_open(dir.path().c_str());
    // The push runs and dies in a child process, so this process's scan still has just its first
    // level and can be closed normally.
    EXPECT_EXIT(scan_dir_push(scan, "missing"), testing::ExitedWithCode(1),
                "fatal: scan_dir_push: open directory .*/missing: No such file");
    scan_dir_close(scan);
}

} // namespace
