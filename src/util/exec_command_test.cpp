// exec_command_test.cpp - running command lines with or without a shell.
#include "exec_command.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

child_result run_command(const char *command) {
    return run_in_child([command] {
        setenv("VT_PROBE", "probe value", 1);
        // An inherited search path may hold a directory this user cannot
        // enter (root's home, as another user): a word not found then
        // fails with EACCES, which is fatal instead of a retry by the shell.
        setenv("PATH", "/usr/bin:/bin", 1);
        exec_command(command);
    });
}

TEST(exec_command, runs_plain_commands_and_shell_commands) {
    struct command_case {
        const char *command;
        const char *out;
    };

    constexpr command_case cases[] = {
        {"echo hello", "hello\n"},
        {"  echo\t a=b,c:d/e@f%g!h+i  ", "a=b,c:d/e@f%g!h+i\n"},
        {"echo $VT_PROBE", "probe value\n"},
        {"echo 'a   b'", "a   b\n"},
        {"echo a | tr a b", "b\n"},
        {"true; echo built-in", "built-in\n"},
    };
    for (const command_case &c : cases) {
        child_result child = run_command(c.command);
        EXPECT_TRUE(child.exited_with(0)) << c.command << ": " << child.err;
        EXPECT_EQ(child.out, c.out) << c.command;
    }
}

TEST(exec_command, plain_command_runs_without_the_shell) {
    // In a private mount namespace the shell is replaced by a program that
    // fails: a plain command still runs, a shell command no longer does.
    child_result probe = run_in_child([] {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(77);
        if (mount("/bin/false", EXEC_COMMAND_SHELL, nullptr, MS_BIND, nullptr) < 0)
            _exit(77);
        child_result plain = run_command("echo direct");
        child_result shell = run_command("echo $VT_PROBE");
        _exit(plain.exited_with(0) && plain.out == "direct\n" && !shell.exited_with(0) ? 0 : 1);
    });
    if (probe.exited_with(77))
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(probe.exited_with(0)) << probe.err;
    // The replacement stayed inside the probe's namespace.
    EXPECT_TRUE(run_command("echo $VT_PROBE").exited_with(0));
}

TEST(exec_command, unknown_word_goes_to_the_shell_but_a_missing_path_is_fatal) {
    child_result word = run_command("vt-no-such-command arg");
    EXPECT_TRUE(word.exited_with(127)) << word.status;
    EXPECT_NE(word.err.find("vt-no-such-command"), std::string::npos) << word.err;
    EXPECT_EQ(word.err.find("execvp"), std::string::npos) << word.err;

    child_result path = run_command("/vt/no/such arg");
    EXPECT_TRUE(path.exited_with(1)) << path.status;
    EXPECT_NE(path.err.find("fatal: execvp /vt/no/such: No such file or directory"),
              std::string::npos)
        << path.err;
}

} // namespace
