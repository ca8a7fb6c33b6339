// deliver_request.h - the delivery request protocol between the queue
// manager and the delivery agents, the agent's side of it, passing a
// recipient on to another agent, and marking recipients done.
//
// One connection carries one exchange: the agent sends "status" 0; the
// queue manager sends the request attributes and one recipient group per
// recipient; the agent answers with the seven hop-status attributes and
// "status", then waits until the queue manager closes the connection.
#pragma once

#include "deliver_flags.h"
#include "dsn.h"
#include "msg_stats.h"
#include "recipient_list.h"

#include <cstdint>

struct VSTREAM;

// Attribute names of the request, in wire order (with "flags",
// "queue_id", "time" and the recipient group names of their own headers).
#define MAIL_ATTR_QUEUE "queue_name"
#define MAIL_ATTR_OFFSET "offset"
#define MAIL_ATTR_SIZE "size"
#define MAIL_ATTR_NEXTHOP "nexthop"
#define MAIL_ATTR_ENCODING "encoding"
#define MAIL_ATTR_SENDER "sender"
#define MAIL_ATTR_DSN_ENVID "envelope_id"
#define MAIL_ATTR_DSN_RET "ret_flags"
#define MAIL_ATTR_LOG_CLIENT_NAME "log_client_name"
#define MAIL_ATTR_LOG_CLIENT_ADDR "log_client_address"
#define MAIL_ATTR_LOG_CLIENT_PORT "log_client_port"
#define MAIL_ATTR_LOG_PROTO_NAME "log_protocol_name"
#define MAIL_ATTR_LOG_HELO_NAME "log_helo_name"
#define MAIL_ATTR_SASL_METHOD "sasl_method"
#define MAIL_ATTR_SASL_USERNAME "sasl_username"
#define MAIL_ATTR_SASL_SENDER "sasl_sender"
#define MAIL_ATTR_LOG_IDENT "log_ident"
#define MAIL_ATTR_RWR_CONTEXT "rewrite_context"
#define MAIL_ATTR_RCPT_COUNT "recipient_count"

// The number of request attributes, "time" counted once.
#define DELIVER_REQUEST_ATTR_COUNT 22

// One request as an agent holds it. Every text is a private copy.
struct DELIVER_REQUEST {
    VSTREAM *fp;              // the queue file, read-write, share-locked
    int32_t flags;            // DELIVER_FLAG_*
    char *queue_name;         // "active" in practice
    char *queue_id;           // the message's queue id
    int64_t data_offset;      // queue-file offset of the message content
    int64_t data_size;        // size of the message content
    char *nexthop;            // next-hop destination
    char *encoding;           // body encoding, or ""
    char *sender;             // envelope sender, "" for the null sender
    MSG_STATS msg_stats;      // agent_handoff set when the sender left it zero
    RECIPIENT_LIST rcpt_list; // RCPT_LIST_VARIANT_STATUS
    DSN *hop_status;          // null, or the reason the whole next hop failed
    char *client_name;        // the submitting SMTP client, for logging
    char *client_addr;
    char *client_port;
    char *client_proto;
    char *client_helo;
    char *sasl_method; // an authenticated submission, for logging
    char *sasl_username;
    char *sasl_sender;
    char *log_ident;       // the message's identifier in log lines
    char *rewrite_context; // the address rewriting context
    char *dsn_envid;       // RFC 3461 ENVID, or ""
    int32_t dsn_ret;       // DSN RET code
};

// ---- Agent side ----

// Sends the initial status and reads one request. Null when there is
// nothing to do: the initial status could not be sent, the queue manager
// closed without sending, or the request was bad (already answered with
// status -1), its queue file is gone or not ready, or the file is under
// another process's exclusive lock (a warning: the queue manager retries
// the message later). Other open and lock errors are fatal.
DELIVER_REQUEST *deliver_request_read(VSTREAM *stream);

// Sends the final reply (the request's hop_status, or seven empty texts,
// and status), waits until the queue manager closes the connection, and
// frees request with its recipients, hop status and queue file. Non-zero
// when the reply could not be written.
int deliver_request_done(VSTREAM *stream, DELIVER_REQUEST *request, int status);

// ---- Passing recipients on ----

// Hands rcpt of request to the agent of service ("transport" or
// "transport:nexthop"; an empty next hop keeps the request's) in the
// endpoint class. 0 when that agent finished the recipient, 1 when it did
// not; a transport failure defers the recipient (4.3.0) and gives
// defer_append()'s result. An empty transport name is fatal.
int deliver_pass(const char *service_class, const char *service, DELIVER_REQUEST *request,
                 RECIPIENT *rcpt);

// deliver_pass() for every recipient in list order; the OR of the results.
int deliver_pass_all(const char *service_class, const char *service, DELIVER_REQUEST *request);

// ---- Marking done ----

// Marks the recipient whose record starts at offset done ('D'); -1 marks
// nothing. An offset of 0 or below (other than -1) is a panic; a failed
// update is fatal.
void deliver_completed(VSTREAM *stream, int64_t offset);
