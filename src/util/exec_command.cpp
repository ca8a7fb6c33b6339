// exec_command.cpp - replace the process by a command line.
#include "exec_command.h"

#include "argv.h"
#include "clean_env.h"
#include "msg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Text made only of these bytes means the same split at blanks as it
// means to the shell, so no shell is needed.
constexpr char plain_chars[] =
    "1234567890!@%-_=+:,./abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ \t";

bool is_plain_command(const char *command) {
    return command[strspn(command, plain_chars)] == 0 && command[strspn(command, " \t")] != 0;
}

} // namespace

void exec_command(const char *command) {
    if (is_plain_command(command)) {
        ARGV *argv = argv_split(command, " \t");
        execvp(argv->argv[0], argv->argv);
        // A word the search path lacks may be a shell built-in.
        if (errno != ENOENT || strchr(argv->argv[0], '/') != nullptr)
            msg_fatal("execvp %s: %m", argv->argv[0]);
        argv_free(argv);
    }
    execl(EXEC_COMMAND_SHELL, "sh", "-c", command, (char *)nullptr);
    msg_fatal("execl %s: %m", EXEC_COMMAND_SHELL);
}

void exec_command_environ(const char *who, char *const *export_list, char *const *env) {
    if (export_list != nullptr)
        clean_env(export_list);
    if (setenv("PATH", EXEC_COMMAND_PATH, 1) < 0)
        msg_fatal("%s: setenv: %m", who);
    if (env != nullptr) {
        for (char *const *cpp = env; cpp[0] != nullptr && cpp[1] != nullptr; cpp += 2)
            if (setenv(cpp[0], cpp[1], 1) < 0)
                msg_fatal("setenv: %m");
    }
}

void exec_command_run(const char *who, char *const *argv, const char *command, const char *shell) {
    if (argv != nullptr) {
        execvp(argv[0], argv);
        msg_fatal("%s: execvp %s: %m", who, argv[0]);
    }
    if (shell != nullptr && *shell != 0) {
        ARGV *shell_argv = argv_split(shell, " \t\r\n");
        argv_add(shell_argv, command, (char *)nullptr);
        execvp(shell_argv->argv[0], shell_argv->argv);
        msg_fatal("%s: execvp %s: %m", who, shell_argv->argv[0]);
    }
    exec_command(command);
}
