// Unit tests of parent_watch: a child whose parent exits sees it gone.
#include "parent_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(parent_watch, nothing_recorded_is_never_gone) {
    EXPECT_FALSE(parent_watch_is_gone());
}

// A grandchild records its parent, which then exits: it is reparented.
TEST(parent_watch, a_child_of_a_dead_parent_sees_it_gone) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        int ready[2];
        if (pipe(ready) != 0)
            _exit(2);
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            parent_watch_start();
            char before = parent_watch_is_gone() ? 'y' : 'n';
            // The parent exits once its child recorded it.
            if (write(ready[1], &before, 1) != 1)
                _exit(2);
            // Reparenting follows the exit closely, not at once.
            for (int n = 0; n < 5000 && !parent_watch_is_gone(); n++)
                usleep(1000);
            char after = parent_watch_is_gone() ? 'y' : 'n';
            char both[2] = {before, after};
            if (write(report[1], both, 2) != 2)
                _exit(2);
            _exit(0);
        }
        char ch;
        close(ready[1]);
        _exit(read(ready[0], &ch, 1) == 1 ? 0 : 2);
    }
    close(report[1]);
    ASSERT_EQ(waitpid(middle, nullptr, 0), middle);
    char got[2] = {};
    ASSERT_EQ(read(report[0], got, 2), 2);
    close(report[0]);
    EXPECT_EQ(got[0], 'n');
    EXPECT_EQ(got[1], 'y');
}
