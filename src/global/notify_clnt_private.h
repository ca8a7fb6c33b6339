// notify_clnt_private.h - what the notification clients share: the
// requests as they go on the wire, and the status class check.
#pragma once

#include "attr.h"
#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

// One per-message request; verp_delims only for NOTIFY_REQ_VERP.
struct notify_message {
    int command;
    int flags;
    const char *queue;
    const char *id;
    const char *encoding;
    const char *sender;
    const char *dsn_envid;
    int dsn_ret;
    const char *verp_delims;
};

// ATTR_PRINT_SLAVE_FN: the attributes of the notify_message at ptr, from
// "nrequest" to "ret_flags" (and "verp_delimiters" for a VERP request).
int notify_message_print(ATTR_PRINT_MASTER_FN print_fn, VSTREAM *stream, int flags,
                         const void *ptr);

// A per-recipient request to the private endpoint of service: the
// service's status, or -1 when the exchange failed.
int notify_append_request(const char *service, int flags, const char *id, const RECIPIENT *rcpt,
                          const DSN *dsn);

// A per-message request (with the recipient and status groups when rcpt
// is set) to the private endpoint of service; result as above.
int notify_message_request(const char *service, const notify_message &message,
                           const RECIPIENT *rcpt = nullptr, const DSN *dsn = nullptr);

// status when it is a valid code of class dsn_class ('2', '4', '5'); else
// def_status, after the warning "myname: ignoring dsn code".
const char *notify_status_of_class(const char *myname, const char *status, int dsn_class,
                                   const char *def_status);

// Probes (DELIVER_FLAG_MTA_VERIFY) go to the verify service with
// addr_status, user verifications (DELIVER_FLAG_USER_VERIFY) to trace,
// both with the action word action and instead of the status logs. False
// for any other request; else true with OUT: *result.
bool notify_verification(int flags, const char *id, const MSG_STATS *stats, const RECIPIENT *rcpt,
                         const char *relay, DSN *my_dsn, const char *action, int addr_status,
                         int *result);

// The warning "id: service service failure".
void notify_service_failure(const char *id, const char *service);
