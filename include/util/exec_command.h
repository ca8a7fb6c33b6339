// exec_command.h - replace the process by a command line.
//
// Children of the command-running functions search commands in
// EXEC_COMMAND_PATH, the platform's standard command directories.
#pragma once

#define EXEC_COMMAND_PATH "/usr/bin:/bin"
#define EXEC_COMMAND_SHELL "/bin/sh"

// A command made only of letters, digits, blanks, tabs and "!@%-_=+:,./"
// (and not only blanks) is split at blanks and tabs and executed directly
// with a search of PATH; when its first word has no "/" and is not found,
// or when the command holds any other character, "/bin/sh -c command"
// runs it instead. Does not return: a failed execution is fatal.
[[noreturn]] void exec_command(const char *command);

// The steps that every command-running child shares (spawn_command,
// vstream_popen, and the mail library's command delivery).

// Applies the export list (when not null) through clean_env(), sets PATH
// to EXEC_COMMAND_PATH (fatal "<who>: setenv: %m") and each name/value
// pair of env (when not null; fatal "setenv: %m").
void exec_command_environ(const char *who, char *const *export_list, char *const *env);

// Executes argv with a path search; else command with the words of a
// non-empty shell in front of it; else command through exec_command().
// A failed execution is fatal: "<who>: execvp <program>: %m".
[[noreturn]] void exec_command_run(const char *who, char *const *argv, const char *command,
                                   const char *shell);
