// load_file_test.cpp - reading files that may still be changing.
#include "load_file.h"
#include "test_support.h"
#include "vstream.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct load_log {
    std::string path;
    std::vector<steady::time_point> reads;
    std::string content;
    bool settle_after_second_read = false;
};

void set_mtime(const std::string &path, time_t when) {
    struct timeval times[2] = {{.tv_sec = when, .tv_usec = 0}, {.tv_sec = when, .tv_usec = 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

void record_read(VSTREAM *fp, void *context) {
    load_log *log = static_cast<load_log *>(context);
    log->reads.push_back(steady::now());
    log->content.clear();
    for (int ch; (ch = VSTREAM_GETC(fp)) != VSTREAM_EOF;)
        log->content.push_back((char)ch);
    if (!log->settle_after_second_read)
        return;
    // A writer still busy during the first read stamps the file within
    // the read's window, however long the test waited to get there.
    if (log->reads.size() == 1)
        set_mtime(log->path, time(nullptr));
    // A writer that finishes: the file's time stamp moves to the past.
    if (log->reads.size() == 2)
        set_mtime(log->path, time(nullptr) - 100);
}

TEST(load_file, file_changed_in_the_current_second_is_read_again_after_a_pause) {
    temp_dir dir;
    load_log log;
    log.path = dir.file("table");
    log.settle_after_second_read = true;
    write_file(log.path, "a = b\n");

    load_file(log.path.c_str(), record_read, &log);
    ASSERT_EQ(log.reads.size(), 2u);
    EXPECT_GE(log.reads[1] - log.reads[0], std::chrono::milliseconds(290));
    EXPECT_EQ(log.content, "a = b\n");
}

TEST(load_file, old_file_and_file_dated_in_the_future_are_read_once) {
    temp_dir dir;
    for (time_t offset : {-100, +100}) {
        load_log log;
        log.path = dir.file("table");
        write_file(log.path, "x\n");
        set_mtime(log.path, time(nullptr) + offset);
        load_file(log.path.c_str(), record_read, &log);
        EXPECT_EQ(log.reads.size(), 1u) << offset;
    }
}

} // namespace
