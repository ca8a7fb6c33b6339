// debug_process.h - run a debugger on the current process.
#pragma once

// Runs the expanded debugger_command through the shell and waits for it;
// an unset or empty command is fatal.
void debug_process(void);
