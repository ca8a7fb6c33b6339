// cmd_setup.h - the start-up steps that every command of the mail system
// takes, written once so that the commands agree on them. A command calls
// them in this order, leaving out what it does not need:
//
//     cmd_setup_stdio(CMD_SETUP_CLOSE_OTHERS, EX_OSERR);
//     CMD_SETUP_ENV env = cmd_setup_env();            // MAIL_VERBOSE, MAIL_DEBUG
//     cmd_setup_logging(argv[0], CMD_SETUP_LOG_BOTH);
//     cmd_setup_fatal_status(EX_TEMPFAIL);            // fatal errors that name none
//     ... options: cmd_setup_config_dir(optarg, ...) for -c ...
//     cmd_setup_read_config();
//     cmd_setup_clean_env();
//     cmd_setup_file_limit();
//
// cmd_setup_start() takes the first three steps for a command that wants
// no more of them than most do.
//
// Exit statuses are those of sys_exits.h.
#pragma once

// cmd_setup_stdio() flags.
#define CMD_SETUP_CLOSE_OTHERS (1 << 0) // also close descriptors 3 to 99

// cmd_setup_logging() channels.
#define CMD_SETUP_LOG_STDERR (1 << 0)        // standard error
#define CMD_SETUP_LOG_STDERR_IF_TTY (1 << 1) // standard error when it is a terminal
#define CMD_SETUP_LOG_SYSLOG (1 << 2)        // syslog, as mail_task(name), mail facility
#define CMD_SETUP_LOG_BOTH (CMD_SETUP_LOG_STDERR | CMD_SETUP_LOG_SYSLOG)

// What the environment asks of a command.
struct CMD_SETUP_ENV {
    bool verbose; // MAIL_VERBOSE is set
    bool debug;   // MAIL_DEBUG is set: run the debugger hook after start-up
};

// Sets the file-creation mask to 022 and opens /dev/null read-write on
// each of the descriptors 0, 1 and 2 that is not open; a failure (or a
// descriptor other than the one missing) is fatal with "open /dev/null:
// %m" and exit status fail_status. With CMD_SETUP_CLOSE_OTHERS, closes
// descriptors 3 to 99 as well.
void cmd_setup_stdio(int flags, int fail_status);

// MAIL_VERBOSE and MAIL_DEBUG, read with safe_getenv() (a set-id process
// trusts neither). MAIL_VERBOSE also sets msg_verbose to at least 1.
CMD_SETUP_ENV cmd_setup_env(void);

// The program name: the last component of argv0 (all of it when nothing
// follows the last slash). Logs to the channels asked for under that name
// (syslog under mail_task() of it, with the process id) and stores it in
// var_procname and the parameter process_name. Returns var_procname.
const char *cmd_setup_logging(const char *argv0, int channels);

// cmd_setup_stdio(0, fail_status), cmd_setup_env() for MAIL_VERBOSE alone
// (MAIL_DEBUG is not asked for), then cmd_setup_logging(argv0, channels),
// whose result it returns.
const char *cmd_setup_start(const char *argv0, int channels, int fail_status);

// Makes every fatal error that names no exit status of its own end the
// process with status (msg_fatal_status() keeps the one it names).
void cmd_setup_fatal_status(int status);

// -c: dir becomes MAIL_CONFIG, read by cmd_setup_read_config(); a failed
// setenv() is fatal with "out of memory" and exit status fail_status. A
// set-id process accepts the directory only when the default main.cf
// lists it (mail_conf_suck()).
void cmd_setup_config_dir(const char *dir, int fail_status);

// Reads main.cf and the global parameters (mail_conf_read()) and reopens
// syslog when the logging name changed with syslog_name.
void cmd_setup_read_config(void);

// Replaces the environment by the import_environment list.
void cmd_setup_clean_env(void);

// Lowers the file-size limit to message_size_limit when that is positive
// and smaller, so that a message too big fails its write (EFBIG).
void cmd_setup_file_limit(void);
