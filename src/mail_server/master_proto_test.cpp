// master_proto_test.cpp - the status notice as a service process sends it.
#include "master_proto.h"
#include "sane_socketpair.h"
#include "test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(master_notify, one_notice_of_twelve_bytes_on_descriptor_5) {
    int pair[2];
    ASSERT_EQ(duplex_pipe(pair), 0);
    child_result r = run_in_child([&] {
        if (dup2(pair[1], MASTER_STATUS_FD) < 0)
            _exit(2);
        // 012 is octal, so the generation sent is 10.
        int first = master_notify(1234, 012, MASTER_STATUS_BUSY);
        int second = master_notify(1234, 012, MASTER_STATUS_AVAILABLE);
        // With the descriptor closed, write() fails and the third call must return -1.
        close(MASTER_STATUS_FD);
        int gone = master_notify(1234, 012, MASTER_STATUS_AVAILABLE);
        _exit(first == 0 && second == 0 && gone == -1 ? 0 : 3);
    });
    // The child has ended, so this closes the last copy of the writing end: had no notice arrived,
    // read() would return 0 instead of blocking.
    close(pair[1]);
    EXPECT_TRUE(r.exited_with(0)) << r.err;

    // Room for three, so a surplus notice would show as 36 bytes, not 24.
    MASTER_STATUS got[3];
    ssize_t len = read(pair[0], got, sizeof(got));
    close(pair[0]);
    ASSERT_EQ(len, 24);
    for (int n = 0; n < 2; n++) {
        EXPECT_EQ(got[n].pid, 1234);
        EXPECT_EQ(got[n].gen, 012u);
    }
    EXPECT_EQ(got[0].avail, MASTER_STATUS_BUSY);
    EXPECT_EQ(got[1].avail, MASTER_STATUS_AVAILABLE);
}

} // namespace
