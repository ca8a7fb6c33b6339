/*
 * Seeds twice with 1234 and expects the same five non-negative numbers both times.
 */
#include "myrand.h"

#include <gtest/gtest.h>

TEST(myrand, explicit_seed_repeats_the_sequence) {
    mysrand(1234);
    int first[5];
    for (int &v : first) {
        v = myrand();
        EXPECT_GE(v, 0);
    }
    mysrand(1234);
    for (int v : first)
        EXPECT_EQ(myrand(), v);
}
