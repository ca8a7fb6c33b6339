// mail_stream.h - one way to hand a new message to the system, whether
// into a queue file of our own, to the cleanup service over its endpoint,
// or through a command.
//
// The producer writes records (record.h) to the stream and then calls
// mail_stream_finish(), which returns a cleanup status: 0 success, else a
// bit mask (0x2 "queue file write error", 0x4 "message file too big").
// Every MAIL_STREAM is released by exactly one of mail_stream_finish() and
// mail_stream_cleanup().
#pragma once

#include <sys/time.h>
#include <type_traits>

struct MAIL_STREAM;
struct VSTREAM;
struct VSTRING;

// Finishes the stream: returns a cleanup status, the server's reason text
// in why when it is not null.
typedef int (*MAIL_STREAM_FINISH_FN)(MAIL_STREAM *info, VSTRING *why);

// Closes the stream: 0, or non-zero on error.
typedef int (*MAIL_STREAM_CLOSE_FN)(VSTREAM *stream);

struct MAIL_STREAM {
    VSTREAM *stream;              // queue file, service connection or command pipe
    char *queue;                  // queue name (file streams), else null
    char *id;                     // queue id: the file's name, or announced by the server
    MAIL_STREAM_FINISH_FN finish; // what mail_stream_finish() calls
    MAIL_STREAM_CLOSE_FN close;   // plain close, or close and wait for a command
    char *service_class;          // endpoint class to wake after a finish (file streams), or null
    char *service;                // service to wake, or null
    int mode;                     // permission bits asked for (file streams)
    struct timeval ctime;         // when the queue id was made (file streams)
};

// mail_stream_ctl() operations, each followed by one value.
#define MAIL_STREAM_CTL_END 0
#define MAIL_STREAM_CTL_QUEUE 1   // const char *: move to this queue (not null)
#define MAIL_STREAM_CTL_CLASS 2   // const char * or null: wake-up class
#define MAIL_STREAM_CTL_SERVICE 3 // const char * or null: wake-up service
#define MAIL_STREAM_CTL_MODE 4    // int: permission bits

// Typed entries of a mail_stream_ctl() list:
//     mail_stream_ctl(info, CA_MAIL_STREAM_CTL_QUEUE(MAIL_QUEUE_HOLD),
//                     CA_MAIL_STREAM_CTL_CLASS(nullptr),
//                     CA_MAIL_STREAM_CTL_SERVICE(nullptr), CA_MAIL_STREAM_CTL_END);
#define CA_MAIL_STREAM_CTL_END MAIL_STREAM_CTL_END
#define CA_MAIL_STREAM_CTL_QUEUE(v) MAIL_STREAM_CTL_QUEUE, mail_stream_ctl_str(v)
#define CA_MAIL_STREAM_CTL_CLASS(v) MAIL_STREAM_CTL_CLASS, mail_stream_ctl_str(v)
#define CA_MAIL_STREAM_CTL_SERVICE(v) MAIL_STREAM_CTL_SERVICE, mail_stream_ctl_str(v)
#define CA_MAIL_STREAM_CTL_MODE(v) MAIL_STREAM_CTL_MODE, mail_stream_ctl_int(v)

// The checks behind the macros. Not for direct use.
inline const char *mail_stream_ctl_str(const char *value) {
    return value;
}

template <typename T>

requires(std::is_integral_v<T> &&
         sizeof(T) <= sizeof(int)) constexpr int mail_stream_ctl_int(T value) {
    return static_cast<int>(value);
}

// A new queue file in queue, written with mode plus owner read and write
// and given mode plus 0700 once complete; class and service (either null:
// none) name the service to wake after a successful finish.
MAIL_STREAM *mail_stream_file(const char *queue, const char *service_class, const char *service,
                              int mode);

// A connection to the service class/name (waiting as mail_connect_wait()
// does) that announced the queue id of the file it writes; null when it
// did not.
MAIL_STREAM *mail_stream_service(const char *service_class, const char *name);

// As mail_stream_service(), but one attempt only, which gives up after
// timeout_sec (above 0) without a queue id: for a process that serves a
// client, who is better told to try later than kept waiting. Null and
// errno (ETIMEDOUT for a server that did not answer in time).
MAIL_STREAM *mail_stream_service_once(const char *service_class, const char *name, int timeout_sec);

// The command (one command line, with the environment variables named in
// export_environment) on a two-way pipe, once it announced its queue id;
// null, after reaping the command, when it did not. A fork that fails is
// retried every 10 seconds.
MAIL_STREAM *mail_stream_command(const char *command);

// Changes a file stream before it is finished: CA_MAIL_STREAM_CTL_*
// entries ended by CA_MAIL_STREAM_CTL_END. A move that fails is fatal.
void mail_stream_ctl(MAIL_STREAM *info, int op, ...);

// Finishes the message (a queue file: made complete and durable before
// the wake-up; a service or command: the end of the exchange) and
// releases info. Returns the cleanup status.
int mail_stream_finish(MAIL_STREAM *info, VSTRING *why);

// Closes and releases info without finishing: a queue file stays
// incomplete, so queue scans skip it; a service sees the connection close
// before the end record.
void mail_stream_cleanup(MAIL_STREAM *info);
