// mail_proto.h - reaching the mail system's services: endpoint names,
// connections, one-shot commands and wake-up requests.
//
// A service's endpoint is the class ("public" or "private"), "/" and the
// service name, relative to the queue directory, which is every program's
// current directory.
#pragma once

// Endpoint classes: "public" endpoints are open to the set-group-id
// commands, "private" ones are internal.
#define MAIL_CLASS_PUBLIC "public"
#define MAIL_CLASS_PRIVATE "private"

// A new string class + "/" + name; the caller frees it with myfree().
char *mail_pathname(const char *service_class, const char *service_name);

#include "attr.h"
#include "fd_mode.h"

struct VSTREAM;

// Attribute names of the cleanup-stream protocol and of one-shot commands.
#define MAIL_ATTR_QUEUEID "queue_id"
#define MAIL_ATTR_FLAGS "flags"
#define MAIL_ATTR_STATUS "status"
#define MAIL_ATTR_WHY "reason"

// Attribute names of the requests to internal services.
#define MAIL_ATTR_REQ "request"
#define MAIL_ATTR_ADDR "address"
#define MAIL_ATTR_ADDR_STATUS "recipient_status"
#define MAIL_ATTR_SITE "site"

// Wake-up requests: "W" wakes any service that takes wake-ups; the queue
// manager's flush of the deferred queue is "F", "A", "D", "I" in one
// request (their meaning belongs to the queue manager).
#define MAIL_TRIGGER_WAKEUP "W"
#define MAIL_TRIGGER_FLUSH_DEFERRED "FADI"

// ---- Connections ----

// A read-write stream connected to the endpoint class/name (block_mode
// BLOCKING or NON_BLOCKING), with the ipc_timeout time limit and the
// stream path "class/name socket"; null and errno when nobody listens.
// The caller closes it.
VSTREAM *mail_connect(const char *service_class, const char *name, int block_mode);

// One blocking attempt as mail_connect(), which waits at most timeout_sec
// (above 0) for room in a busy server's backlog; null and errno otherwise.
VSTREAM *mail_connect_once(const char *service_class, const char *name, int timeout_sec);

// mail_connect() blocking, retried every 10 seconds: attempts 1 to 10
// that fail are warnings, the 11th is fatal. Never null.
VSTREAM *mail_connect_wait(const char *service_class, const char *name);

// Gives stream the per-operation time limit ipc_timeout; a limit of 0 or
// less is a panic.
void timed_ipc_setup(VSTREAM *stream);

// One-shot request: connects without retry, sends the attribute list
// (SEND_ATTR_* entries ended by ATTR_TYPE_END), reads a reply of exactly
// the int "status" and closes. Returns that status, or -1 when the
// connection, the request or the reply fails.
int mail_command_client(const char *service_class, const char *name, ...);

// The server side: reads the request's attributes (RECV_ATTR_* entries
// ended by ATTR_TYPE_END), warning about missing ones. Returns the number
// read, as attr_scan0().
int mail_command_server(VSTREAM *stream, ...);

// ---- Wake-ups ----

// Sends len bytes of request to the endpoint class/service: through the
// FIFO or the stream trigger (trigger.h, within trigger_timeout) by what
// the path is. Returns 0, or -1 with a warning when the path cannot be
// examined or is neither a socket nor a FIFO, or when the trigger fails.
int mail_trigger(const char *service_class, const char *service, const char *request, ssize_t len);

// Asks the queue manager to flush the deferred queue: mail_trigger()'s
// result.
int mail_flush_deferred(void);

// Wakes the pickup service: mail_trigger()'s result.
int mail_flush_maildrop(void);
