// batchind.h - the QMQP server: one packet per connection (a message, its
// sender and its recipients as netstrings) copied into the cleanup
// service, answered by one status netstring.
#pragma once

#include "mail_conf.h"
#include "vstream.h"
#include "vstring.h"

#include <sys/time.h>
#include <sys/types.h>

struct MAIL_STREAM;

// One connection. Created when the connection is accepted, freed when it
// ends; the text fields are owned copies.
struct BATCHIND_STATE {
    int err;          // cleanup status bits; the server sets only 0x02 and 0x08
    VSTREAM *client;  // the client connection (not owned)
    VSTRING *message; // the message netstring
    VSTRING *buf;     // the current sender or recipient; also a reply
    struct timeval arrival_time;
    char *name;            // verified client host name, or "unknown"
    char *addr;            // client address text
    char *port;            // client port text
    char *namaddr;         // name[addr], with ":port" under port logging
    char *rfc_addr;        // the address as written in headers
    int addr_family;       // AF_INET, AF_INET6, or 0 for a non-network client
    char *queue_id;        // assigned by the cleanup service, or null
    VSTREAM *cleanup;      // the record stream to the cleanup service
    MAIL_STREAM *dest;     // the open cleanup stream, or null
    int rcpt_count;        // recipients received
    const char *reason;    // why the conversation broke off, or null
    char *sender;          // the sender as stored, or null
    char *recipient;       // the first recipient, or null
    const char *protocol;  // "QMQP"
    const char *where;     // the current step, for messages
    VSTRING *why_rejected; // the reason that comes with a non-zero status
};

// Steps, as named in messages.
#define BATCHIND_WHERE_INIT "initializing client connection"
#define BATCHIND_WHERE_HEADER "receiving QMQP packet header"
#define BATCHIND_WHERE_CONTENT "receiving message content"
#define BATCHIND_WHERE_SENDER "receiving sender address"
#define BATCHIND_WHERE_RECIPIENT "receiving recipient address"
#define BATCHIND_WHERE_STATUS "sending completion status"

// Reply letters.
#define BATCHIND_OK 'K'     // accepted
#define BATCHIND_RETRY 'Z'  // temporary failure
#define BATCHIND_REJECT 'D' // permanent failure

// Whether batchind_reply() logs the reply.
#define BATCHIND_LOG 1
#define BATCHIND_NOLOG 0

// Settings (batchind_params.cpp).
extern int var_batchind_tmout;
extern int var_batchind_err_sleep;
extern char *var_batchind_clients;
extern int var_batchind_port_log;
extern char *var_filter_xport;
extern char *var_input_transp;
extern const CONFIG_TIME_TABLE batchind_time_table[];
extern const CONFIG_STR_TABLE batchind_str_table[];
extern const CONFIG_BOOL_TABLE batchind_bool_table[];

// A new state for the client stream, with the client's identity filled in
// (batchind_state.cpp). Freeing abandons a cleanup stream that is still
// open, so that the cleanup service discards the unfinished file.
BATCHIND_STATE *batchind_state_alloc(VSTREAM *client);
void batchind_state_free(BATCHIND_STATE *state);
void batchind_peer_init(BATCHIND_STATE *state);
void batchind_peer_reset(BATCHIND_STATE *state);

// The packet after its outer length (batchind_packet.cpp). The readers
// leave through the client stream's exception on a netstring failure;
// record write failures set CLEANUP_STAT_WRITE in state->err.
void batchind_read_content(BATCHIND_STATE *state);
void batchind_copy_sender(BATCHIND_STATE *state);
void batchind_write_attributes(BATCHIND_STATE *state);
void batchind_copy_recipients(BATCHIND_STATE *state);
void batchind_write_content(BATCHIND_STATE *state);

// The next piece of the message text from *offset: returns REC_TYPE_NORM
// for a line ended by a newline (not included), REC_TYPE_CONT for a piece
// of line_length_limit bytes without one, or for a last piece without
// newline, and 0 when nothing is left. OUT: start and len of the piece;
// *offset moves past it.
int batchind_next_line(const VSTRING *message, ssize_t *offset, const char **start, ssize_t *len);

// The reply to the client (batchind_status.cpp): the letter (D becomes Z
// under soft_bounce) followed by the text, as one netstring; logged when
// log is set; every reply but K after batchind_error_delay. A write
// failure leaves through the client stream's exception.
void batchind_reply(BATCHIND_STATE *state, int log, int letter, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The reply that state->err and state->why_rejected call for.
void batchind_send_status(BATCHIND_STATE *state);
