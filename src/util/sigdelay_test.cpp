// sigdelay_test.cpp - holding off signals around a critical section.
#include "sigdelay.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

bool blocked(int sig) {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig);
}

TEST(sigdelay, blocks_everything_and_restores_the_first_saved_mask) {
    sigresume(); // without sigdelay(): nothing
    EXPECT_FALSE(blocked(SIGTERM));

    sigdelay();
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGRTMAX));
    sigdelay(); // nested: must not save the all-blocked mask
    sigresume();
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGHUP));
}

} // namespace
