// test_main.cpp - the main of every unit test program.
//
// A fatal error or panic pauses (one second by default) before the
// process ends, so that a daemon restarted in a loop does not spin. Tests
// provoke hundreds of them, in death tests and forked children: the pause
// is 0 here for all of them, and test_default_exit_pause() keeps the
// library's default for the one test that checks it.
#include "msg_private.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

unsigned default_exit_pause;

} // namespace

unsigned test_default_exit_pause() {
    return default_exit_pause;
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    default_exit_pause = msg_exit_pause(0);
    return RUN_ALL_TESTS();
}
