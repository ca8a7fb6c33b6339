// exec_command_private.h - the steps that every command-running child
// shares: environment set-up and execution of the command.
#pragma once

// Applies the export list (when not null) through clean_env(), sets PATH
// to EXEC_COMMAND_PATH (fatal "<who>: setenv: %m") and each name/value
// pair of env (when not null; fatal "setenv: %m").
void exec_command_environ(const char *who, char *const *export_list, char *const *env);

// Executes argv with a path search; else command with the words of a
// non-empty shell in front of it; else command through exec_command().
// A failed execution is fatal: "<who>: execvp <program>: %m".
[[noreturn]] void exec_command_run(const char *who, char *const *argv, const char *command,
                                   const char *shell);
