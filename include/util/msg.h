// msg.h - diagnostics at five levels, handed to every registered channel.
//
// A message is formatted once ("%m" is the text of the current errno),
// made printable and passed to each channel in registration order. With
// no channel registered, messages go to standard error as "unknown".
#pragma once

#include <cstdarg>
#include <ctime>

#define MSG_FORMAT(fmt_pos, arg_pos) __attribute__((format(printf, fmt_pos, arg_pos)))

// Severity levels, also the index into the level labels.
enum {
    MSG_INFO = 0,
    MSG_WARN = 1,
    MSG_ERROR = 2,
    MSG_FATAL = 3,
    MSG_PANIC = 4,
};

// Process-wide verbosity; callers test it before logging detail.
extern int msg_verbose;

typedef void (*MSG_CLEANUP_FN)(void);
typedef void (*MSG_OUTPUT_FN)(int level, const char *text);

void msg_info(const char *fmt, ...) MSG_FORMAT(1, 2);
void msg_warn(const char *fmt, ...) MSG_FORMAT(1, 2);
// Counts the message; the error bound's message ends the process.
void msg_error(const char *fmt, ...) MSG_FORMAT(1, 2);
// Runs the clean-up hook, pauses one second, _exit() with the default
// fatal status (1 unless msg_fatal_default_status() changed it).
[[noreturn]] void msg_fatal(const char *fmt, ...) MSG_FORMAT(1, 2);
[[noreturn]] void msg_fatal_status(int status, const char *fmt, ...) MSG_FORMAT(2, 3);
// Pauses one second and aborts; no clean-up hook.
[[noreturn]] void msg_panic(const char *fmt, ...) MSG_FORMAT(1, 2);

void vmsg_info(const char *fmt, va_list ap) MSG_FORMAT(1, 0);
void vmsg_warn(const char *fmt, va_list ap) MSG_FORMAT(1, 0);
void vmsg_error(const char *fmt, va_list ap) MSG_FORMAT(1, 0);
[[noreturn]] void vmsg_fatal(const char *fmt, va_list ap) MSG_FORMAT(1, 0);
[[noreturn]] void vmsg_fatal_status(int status, const char *fmt, va_list ap) MSG_FORMAT(2, 0);
[[noreturn]] void vmsg_panic(const char *fmt, va_list ap) MSG_FORMAT(1, 0);

// Emit at a level without the level's own action (counting, exiting).
void msg_printf(int level, const char *fmt, ...) MSG_FORMAT(2, 3);
void msg_vprintf(int level, const char *fmt, va_list ap) MSG_FORMAT(2, 0);
// Hand a finished text to the channels; unprintable bytes become "?".
void msg_text(int level, const char *text);

// Sets the exit status of msg_fatal() (1 by default); returns the
// previous one. msg_fatal_status() keeps the status it is given.
int msg_fatal_default_status(int status);

// Installs the clean-up hook run by the fatal path; returns the previous.
MSG_CLEANUP_FN msg_cleanup(MSG_CLEANUP_FN fn);
// Sets the error bound (13 by default); returns the previous bound.
int msg_error_limit(int limit);
void msg_error_clear(void);

// Appends a channel to the registry; channels are never removed.
void msg_output(MSG_OUTPUT_FN fn);

// Logs through log_fn (msg_info, msg_warn, ...) at most once per delay
// seconds: when *stamp + delay lies in the future nothing is logged,
// otherwise *stamp becomes the current time. With msg_verbose set, or a
// delay of 0, every call logs. A negative delay is a panic.
void msg_rate_delay(time_t *stamp, int delay, void (*log_fn)(const char *, ...), const char *fmt,
                    ...) MSG_FORMAT(4, 5);

// A copy of fmt with each "%m" replaced by the text of err ("%%m" stays),
// in a buffer of percentm's own that stays valid until the next call.
char *percentm(const char *fmt, int err) __attribute__((format_arg(1)));
