// mail_server.h - the four service skeletons: a service program is a few
// callbacks handed to one of them.
//
// Each skeleton owns everything between the master and the service: the
// command line the master passes, main.cf and the service's parameter
// tables, chroot and privilege drop, the listening descriptors 6 and up,
// the busy and available notices on descriptor 5, the message-flow tokens
// on 3 and 4, the idle and use limits, the accept lock and the watchdog.
//
//   single_server_main  one client connection at a time (a unit of work)
//   multi_server_main   many connections; the callback serves one request
//   trigger_server_main short wake-up requests on a FIFO or stream endpoint
//   event_server_main   the service takes over each connection
//
// The main functions never return: the process ends with status 0 through
// the exit callback, or by a fatal error. After the service callback come
// the skeleton keys, written with the CA_MAIL_SERVER_* macros below and
// ended by CA_MAIL_SERVER_END; they are handled in order. A key that the
// skeleton does not take is a panic.
#pragma once

#include "check_arg.h"
#include "mail_conf.h"

#include <sys/types.h>

struct VSTREAM;

// Service callbacks.
typedef void (*SINGLE_SERVER_FN)(VSTREAM *stream, char *service, char **argv);
typedef void (*MULTI_SERVER_FN)(VSTREAM *stream, char *service, char **argv);
typedef void (*TRIGGER_SERVER_FN)(char *buf, ssize_t len, char *service, char **argv);

// Pre-init, post-init, exit, pre-accept and slow-exit callbacks.
typedef void (*MAIL_SERVER_INIT_FN)(char *service, char **argv);

// Before each event-loop pass: the wait in seconds, -1 for no limit.
typedef int (*MAIL_SERVER_LOOP_FN)(char *service, char **argv);

// Before a client connection is closed (multi and event skeletons).
typedef void (*MAIL_SERVER_DISCONN_FN)(VSTREAM *stream, char *service, char **argv);

// Skeleton keys.
#define MAIL_SERVER_KEY_END 0
#define MAIL_SERVER_KEY_INT_TABLE 1
#define MAIL_SERVER_KEY_STR_TABLE 2
#define MAIL_SERVER_KEY_BOOL_TABLE 3
#define MAIL_SERVER_KEY_TIME_TABLE 4
#define MAIL_SERVER_KEY_RAW_TABLE 5
#define MAIL_SERVER_KEY_NINT_TABLE 6
#define MAIL_SERVER_KEY_NBOOL_TABLE 7
#define MAIL_SERVER_KEY_LONG_TABLE 8
#define MAIL_SERVER_KEY_PRE_INIT 10
#define MAIL_SERVER_KEY_POST_INIT 11
#define MAIL_SERVER_KEY_LOOP 12
#define MAIL_SERVER_KEY_EXIT 13
#define MAIL_SERVER_KEY_PRE_ACCEPT 14
#define MAIL_SERVER_KEY_SOLITARY 15
#define MAIL_SERVER_KEY_UNLIMITED 16
#define MAIL_SERVER_KEY_PRE_DISCONN 17
#define MAIL_SERVER_KEY_PRIVILEGED 18
#define MAIL_SERVER_KEY_WATCHDOG 19
#define MAIL_SERVER_KEY_IN_FLOW_DELAY 20
#define MAIL_SERVER_KEY_SLOW_EXIT 21

// Typed keys: a value of the wrong type does not compile.
#define CA_MAIL_SERVER_END MAIL_SERVER_KEY_END
#define CA_MAIL_SERVER_INT_TABLE(t)                                                                \
    MAIL_SERVER_KEY_INT_TABLE, check_arg_as<const CONFIG_INT_TABLE *>(t)
#define CA_MAIL_SERVER_STR_TABLE(t)                                                                \
    MAIL_SERVER_KEY_STR_TABLE, check_arg_as<const CONFIG_STR_TABLE *>(t)
#define CA_MAIL_SERVER_BOOL_TABLE(t)                                                               \
    MAIL_SERVER_KEY_BOOL_TABLE, check_arg_as<const CONFIG_BOOL_TABLE *>(t)
#define CA_MAIL_SERVER_TIME_TABLE(t)                                                               \
    MAIL_SERVER_KEY_TIME_TABLE, check_arg_as<const CONFIG_TIME_TABLE *>(t)
#define CA_MAIL_SERVER_RAW_TABLE(t)                                                                \
    MAIL_SERVER_KEY_RAW_TABLE, check_arg_as<const CONFIG_RAW_TABLE *>(t)
#define CA_MAIL_SERVER_NINT_TABLE(t)                                                               \
    MAIL_SERVER_KEY_NINT_TABLE, check_arg_as<const CONFIG_NINT_TABLE *>(t)
#define CA_MAIL_SERVER_NBOOL_TABLE(t)                                                              \
    MAIL_SERVER_KEY_NBOOL_TABLE, check_arg_as<const CONFIG_NBOOL_TABLE *>(t)
#define CA_MAIL_SERVER_LONG_TABLE(t)                                                               \
    MAIL_SERVER_KEY_LONG_TABLE, check_arg_as<const CONFIG_LONG_TABLE *>(t)
#define CA_MAIL_SERVER_PRE_INIT(f) MAIL_SERVER_KEY_PRE_INIT, check_arg_as<MAIL_SERVER_INIT_FN>(f)
#define CA_MAIL_SERVER_POST_INIT(f) MAIL_SERVER_KEY_POST_INIT, check_arg_as<MAIL_SERVER_INIT_FN>(f)
#define CA_MAIL_SERVER_LOOP(f) MAIL_SERVER_KEY_LOOP, check_arg_as<MAIL_SERVER_LOOP_FN>(f)
#define CA_MAIL_SERVER_EXIT(f) MAIL_SERVER_KEY_EXIT, check_arg_as<MAIL_SERVER_INIT_FN>(f)
#define CA_MAIL_SERVER_PRE_ACCEPT(f)                                                               \
    MAIL_SERVER_KEY_PRE_ACCEPT, check_arg_as<MAIL_SERVER_INIT_FN>(f)
#define CA_MAIL_SERVER_SOLITARY MAIL_SERVER_KEY_SOLITARY
#define CA_MAIL_SERVER_UNLIMITED MAIL_SERVER_KEY_UNLIMITED
#define CA_MAIL_SERVER_PRE_DISCONN(f)                                                              \
    MAIL_SERVER_KEY_PRE_DISCONN, check_arg_as<MAIL_SERVER_DISCONN_FN>(f)
#define CA_MAIL_SERVER_PRIVILEGED MAIL_SERVER_KEY_PRIVILEGED
#define CA_MAIL_SERVER_WATCHDOG(p) MAIL_SERVER_KEY_WATCHDOG, check_arg_as<int *>(p)
#define CA_MAIL_SERVER_IN_FLOW_DELAY MAIL_SERVER_KEY_IN_FLOW_DELAY
#define CA_MAIL_SERVER_SLOW_EXIT(f) MAIL_SERVER_KEY_SLOW_EXIT, check_arg_as<MAIL_SERVER_INIT_FN>(f)

// ---- Skeletons ----

// Transport types "inet", "unix", "pass"; all keys but 17, 19 and 21.
[[noreturn]] void single_server_main(int argc, char **argv, SINGLE_SERVER_FN service, ...);

// Transport types "inet", "unix", "pass"; all keys but 19 and 21.
[[noreturn]] void multi_server_main(int argc, char **argv, MULTI_SERVER_FN service, ...);

// Transport types "unix", "fifo", "pass"; all keys but 17 and 21.
[[noreturn]] void trigger_server_main(int argc, char **argv, TRIGGER_SERVER_FN service, ...);

// Transport types "inet", "unix", "pass"; every key.
[[noreturn]] void event_server_main(int argc, char **argv, MULTI_SERVER_FN service, ...);

// ---- Connections of the multi and event skeletons ----

// Ends one client connection: pre-disconnect callback, close, one use.
// The event skeleton's service removes its own event callbacks first.
void multi_server_disconnect(VSTREAM *stream);
void event_server_disconnect(VSTREAM *stream);

// Hands the connected clients to a new process that no longer listens and
// exits when the last one is gone: 0 in that process, -1 when no process
// can be made. The calling process exits with status 0.
int multi_server_drain(void);
int event_server_drain(void);

// ---- Table changes ----

// For a service that reads its lookup tables once: when a table the
// process opened has changed on disk since (dict_changed_name()), logs
// "table %s has changed -- restarting" and exits with status 0, so that
// the master's next process reads it afresh; otherwise returns.
void mail_server_restart_if_tables_changed(void);
