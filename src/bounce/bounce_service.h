// bounce_service.h - the parts of the notification service program.
#pragma once

#include "dsn.h"
#include "recipient_list.h"

struct VSTREAM;

// Reads and serves one request from client, then replies.
void bounce_service(VSTREAM *client, char *service, char **argv);

// Allocates the request buffers; called once after start-up.
void bounce_service_init(void);

// Appends one record to the log service/id (the service name is the
// queue name). Returns 0; every failure to open, lock, extend or sync the
// log is fatal, after the log was truncated back to its old size.
int bounce_append_service(int flags, const char *service, const char *id, const RECIPIENT *rcpt,
                          const DSN *dsn);

// Registers the log service/id for removal on a fatal exit or SIGTERM. A
// nested call is a panic.
void bounce_cleanup_register(const char *service, const char *id);
// Removes the registered log (a panic without one).
void bounce_cleanup_log(void);
// Forgets the registration and restores the previous handlers (a panic
// without one).
void bounce_cleanup_unregister(void);
// True while a log is registered.
bool bounce_cleanup_registered(void);
