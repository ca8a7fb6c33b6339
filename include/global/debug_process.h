// debug_process.h - run a debugger on the current process.
#pragma once

#include "mail_conf.h"

// Runs the expanded debugger_command through the shell and waits for it;
// an unset or empty command is fatal.
void debug_process(void);

// debugger_command, read only when a debugger is to run: its value names
// the process, which is known by then.
extern const CONFIG_STR_TABLE debug_process_str_table[];
