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
