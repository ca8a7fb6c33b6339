// mail_run_test.cpp - running programs of a daemon directory.
#include "mail_run.h"
#include "msg_private.h"
#include "temp_queue_tree.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

TEST(mail_run, foreground_results) {
    temp_queue_tree tree;

    // The shell that kills itself has no exit status: WIFEXITED is false and mail_run_foreground()
    // returns its fixed 1, which callers cannot tell from a real exit 1.
    struct {
        std::vector<const char *> args;
        int want;
    } cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -9 $$"}, 1},
    };

    for (auto &c : cases) {
        // execv() needs a null pointer after the last argument. The loop variable is a reference
        // so that the vector passed below is the one that grew.
        c.args.push_back(nullptr);
        EXPECT_EQ(mail_run_foreground("/bin", const_cast<char **>(c.args.data())), c.want)
            << c.args[0];
    }
    const char *args[] = {"sh", "-c", "exit 3", nullptr};
    // The background call returns without waiting, so the test must reap the child itself to see
    // its status 3.
    pid_t pid = mail_run_background("/bin", const_cast<char **>(args));
    ASSERT_GT(pid, 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST(mail_run, failed_exec_is_fatal) {
    temp_queue_tree tree;
    const char *args[] = {"no-such-program", nullptr};
    // mail_run_replace() turns the calling process into the program or ends it, so it has to run
    // in a child.
    child_result r = run_in_child([&] {
        msg_exit_pause(0);
        mail_run_replace("/nonexistent", const_cast<char **>(args));
    });
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_NE(r.err.find("execv /nonexistent/no-such-program: No such file or directory"),
              std::string::npos)
        << r.err;
    // In a child of mail_run_foreground() the same failure is its exit status.
    EXPECT_EQ(mail_run_foreground("/nonexistent", const_cast<char **>(args)), 1);
}

} // namespace
