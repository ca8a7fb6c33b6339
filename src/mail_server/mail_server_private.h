// mail_server_private.h - what the four skeletons share: start-up, keys,
// the listening descriptors, notices, limits and the exit path.
//
// A process runs one skeleton, so the state is one object, mail_server.
#pragma once

#include "events.h"
#include "mail_server.h"

#include <cstdarg>

struct VSTREAM;
struct WATCHDOG;

// Transport types, by the word of -t.
enum class mail_server_transport { none, inet, unix_stream, fifo, pass };

// Which keys a skeleton takes beyond the common ones (1-16, 18, 20).
#define MAIL_SERVER_TAKES_PRE_DISCONN 0x1
#define MAIL_SERVER_TAKES_WATCHDOG 0x2
#define MAIL_SERVER_TAKES_SLOW_EXIT 0x4

struct MAIL_SERVER {
    const char *myname; // "single_server_main", ... for messages
    char *service_name;
    char **argv; // what follows the options
    int socket_count;
    mail_server_transport transport;
    const char *transport_name; // as given with -t
    bool chroot_me;             // -c: chroot to queue_directory
    bool unprivileged;          // -u: run as mail_owner
    bool stand_alone;           // -S
    bool single_process;        // -l
    bool unlimited_procs;       // -z
    bool debug_me;              // -D or MAIL_DEBUG
    bool tty_ok;                // -d
    bool in_flow_delay;         // key 20
    int watchdog_sec;           // key 19, else the skeleton's default
    unsigned generation;
    int use_count;
    int client_count; // multi and event skeletons
    VSTREAM *lock_fp; // accept lock, or null
    WATCHDOG *watchdog;
    MAIL_SERVER_INIT_FN pre_init;
    MAIL_SERVER_INIT_FN post_init;
    MAIL_SERVER_LOOP_FN loop;
    MAIL_SERVER_INIT_FN exit_fn;
    MAIL_SERVER_INIT_FN pre_accept;
    MAIL_SERVER_DISCONN_FN pre_disconn;
    MAIL_SERVER_INIT_FN slow_exit;
};

extern MAIL_SERVER mail_server;

// Start-up up to and including the post-init callback: options, main.cf,
// parameters, keys from ap (those of extra_keys besides the common ones),
// transport check against the names in transports (null-terminated),
// generation, accept lock when take_lock, chroot and privileges.
void mail_server_start(const char *myname, int argc, char **argv, va_list ap, int extra_keys,
                       const char *const *transports, bool take_lock);

// Listening: the idle timer, each listening descriptor watched with
// accept_fn (its number as context), descriptor 5 with disconnect_fn, the
// watchdog of watchdog_sec seconds.
void mail_server_listen(EVENT_NOTIFY_FN accept_fn, EVENT_NOTIFY_FN disconnect_fn);

// One turn of the main loop: the accept lock when there is one, the
// watchdog, one event-loop pass.
void mail_server_loop_once(void);

// -S: serves one client on standard input and output, then exits.
[[noreturn]] void mail_server_serve_stdin(MULTI_SERVER_FN service);

// The exit callback, then exit(0).
[[noreturn]] void mail_server_exit(void);

// Descriptor 5 became readable: the master closed its end.
void mail_server_master_gone(int event, void *context);

// The idle timer: cancel returns the seconds it had left, or -1 when it
// was not set (or max_idle is 0); restore sets it again with what cancel
// returned (nothing for -1); reset sets it to max_idle when that is above 0.
int mail_server_idle_cancel(void);
void mail_server_idle_restore(int seconds_left);
void mail_server_idle_reset(void);

// Releases or takes the accept lock when there is one; failure is fatal.
void mail_server_unlock(void);

// Accepts a connection on listen_fd by the transport type; a "pass"
// endpoint yields the descriptor its carrier brings. -1 and errno
// (EAGAIN: another process was first) on failure.
int mail_server_accept(int listen_fd);

// Logs a failed accept unless another process took the client.
void mail_server_accept_failed(void);

// The accept of the single and trigger skeletons on the listening
// descriptor in context: cancels the idle timer (OUT: *time_left, as
// mail_server_idle_cancel()), pre-accept, accept, releases the accept lock.
// -1 after a failed accept (logged, idle timer restored).
int mail_server_accept_one(void *context, int *time_left);

// The accept of the multi and event skeletons: the idle timer stops while
// a client is connected; pre-accept, accept; the client stream on a
// descriptor from 128 up, counted as connected. Null after a failed
// accept (logged, idle timer restored).
VSTREAM *mail_server_accept_client(void *context);

// Ends a client connection of the multi and event skeletons:
// pre-disconnect callback, before_close (or null), close, one use, and
// the idle timer when no client is left.
void mail_server_end_client(VSTREAM *stream, void (*before_close)(VSTREAM *));

// A blocking, close-on-exec, double-buffered client stream named "service socket" with the
// IPC time limits.
VSTREAM *mail_server_client_stream(int fd);

// Whether an accepted descriptor is blocking and close-on-exec already
// (stream and TCP endpoints); a passed one keeps the sender's flags.
bool mail_server_accepted_ready(void);

// Busy and available notices; 0 or -1 as master_notify().
int mail_server_notify(int status);

// Key 20 in the single and trigger skeletons: take a token, or sleep
// in_flow_delay seconds when there is none.
void mail_server_flow_sleep(void);

// Key 20: true when a token was taken (or the key is absent).
bool mail_server_flow_token(void);

// Counts one unit of work, stopping at the largest int.
void mail_server_count_use(void);

// True while the use limit allows another unit of work.
bool mail_server_use_left(void);

// The drain of the multi and event skeletons (myname for its warning).
int mail_server_drain(const char *myname);
