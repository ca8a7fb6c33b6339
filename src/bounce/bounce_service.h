// bounce_service.h - the parts of the notification service program.
#pragma once

#include "dsn.h"
#include "recipient_list.h"

struct VSTREAM;
struct VSTRING;
struct RCPT_BUF;
struct DSN_BUF;
struct BOUNCE_INFO;
struct BOUNCE_TEMPLATES;

// Reads and serves one request from client, then replies.
void bounce_service(VSTREAM *client, char *service, char **argv);

// Allocates the request buffers and takes the template set; called once
// after start-up.
void bounce_service_init(BOUNCE_TEMPLATES *templates);

// Appends one record to the log service/id (the service name is the
// queue name), and syncs the log's directory when the log was new.
// Returns 0, or -1 (logged) when the log could not be opened, locked,
// extended or synced, with the log truncated back to its old size; only a
// failure of that truncation is fatal.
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

// ---- The notice senders ----
//
// Each returns 0 on success and non-zero on failure; the client then asks
// again later and the log stays.

// Non-delivery notice from the service's log (failure template).
int bounce_notify_service(int flags, const char *service, const char *queue_name,
                          const char *queue_id, const char *encoding, const char *sender,
                          const char *dsn_envid, int dsn_ret, BOUNCE_TEMPLATES *templates);
// Delay warning from the service's log (delay template); the log stays.
int bounce_warn_service(int flags, const char *service, const char *queue_name,
                        const char *queue_id, const char *encoding, const char *sender,
                        const char *dsn_envid, int dsn_ret, BOUNCE_TEMPLATES *templates);
// Delivery status report from the trace log (verify template for user
// verification and record-and-deliver requests, else success).
int bounce_trace_service(int flags, const char *service, const char *queue_name,
                         const char *queue_id, const char *encoding, const char *sender,
                         const char *dsn_envid, int dsn_ret, BOUNCE_TEMPLATES *templates);
// Non-delivery notice for the one recipient and status of the request,
// whose RECIPIENT and DSN views must be set.
int bounce_one_service(int flags, const char *queue_name, const char *queue_id,
                       const char *encoding, const char *sender, const char *dsn_envid, int dsn_ret,
                       RCPT_BUF *rcpt_buf, DSN_BUF *dsn_buf, BOUNCE_TEMPLATES *templates);
// One non-delivery notice per recipient of the log, to the VERP sender
// address. The sender must be neither null nor the double-bounce address.
int bounce_notify_verp(int flags, const char *service, const char *queue_name, const char *queue_id,
                       const char *encoding, const char *sender, const char *dsn_envid, int dsn_ret,
                       const char *verp_delims, BOUNCE_TEMPLATES *templates);

// ---- Shared by the senders (bounce_notice.cpp) ----

#define BOUNCE_NOTICE_SENT 0
#define BOUNCE_NOTICE_FAILED 1
#define BOUNCE_NOTICE_EMPTY 2 // no recipient passed the filter: nothing sent

// A notice from the log: the recipients passing notify_filter; the new
// queue id goes to new_id.
int bounce_send_log_notice(BOUNCE_INFO *bounce_info, const char *env_sender, const char *recipient,
                           int postmaster_copy, int notify_filter, int dsn_ret, VSTRING *new_id);
// A notice for the current recipient of bounce_info only.
int bounce_send_one_notice(BOUNCE_INFO *bounce_info, const char *env_sender, const char *recipient,
                           int postmaster_copy, int dsn_ret, VSTRING *new_id);
// The notify_classes bits, read at every request (an unknown word is
// fatal).
int bounce_notify_mask(void);
// Whether sender is the double-bounce address.
bool bounce_is_double_bounce(const char *sender);
// Removes the log service/queue_id; a missing file is fine, another error
// fatal.
void bounce_remove_log(const char *service, const char *queue_id);
