// msg_vstream_test.cpp - the stream log channel.
#include "msg.h"
#include "msg_vstream.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>

namespace {

TEST(msg_vstream, writes_one_flushed_line_per_message) {
    // The child ends with _exit(): only flushed lines reach the output.
    child_result child = run_in_child([] {
        msg_vstream_init("prog", VSTREAM_ERR);
        msg_info("hello %d", 1);
        msg_warn("careful");
        msg_error("broken");
        // The second call must change the tag from the next message on. The expected text holds
        // "again" once, so repeating the setup must not print a message twice.
        msg_vstream_init("renamed", VSTREAM_ERR);
        msg_info("again");
    });
    EXPECT_TRUE(child.exited_with(0));
    EXPECT_EQ(child.err, "prog: hello 1\n"
                         "prog: warning: careful\n"
                         "prog: error: broken\n"
                         "renamed: again\n");
}

TEST(msg_vstream, follows_the_stream_given_last) {
    temp_dir dir;
    std::string path = dir.file("log");
    child_result child = run_in_child([&] {
        msg_vstream_init("first", VSTREAM_ERR);
        msg_info("to stderr");
        VSTREAM *log = vstream_fopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // From here on nothing may reach stderr: the expected child.err ends with the line of the
        // first stream.
        msg_vstream_init("second", log);
        // A long text has to arrive whole, with its tag, label and newline, not cut to some buffer
        // size.
        std::string long_text(3000, 'L');
        msg_warn("%s", long_text.c_str());
        // Ends the child with status 1, so the line must be in the file before the process goes
        // away.
        msg_fatal("stop");
    });
    EXPECT_TRUE(child.exited_with(1));
    EXPECT_EQ(child.err, "first: to stderr\n");
    EXPECT_EQ(read_file(path),
              "second: warning: " + std::string(3000, 'L') + "\n" + "second: fatal: stop\n");
}

TEST(msg_vstream, panic_level_is_labelled) {
    child_result panic = run_in_child([] {
        msg_vstream_init("prog", VSTREAM_ERR);
        msg_panic("lost %s", "it");
    });
    EXPECT_TRUE(panic.killed_by(SIGABRT));
    EXPECT_EQ(panic.err, "prog: panic: lost it\n");
}

} // namespace
