// milter8_private.h - the state of one milter protocol connection and the
// steps that the events, the hand-over, the tests and the fuzz target
// share. Not for the callers of the filter list.
#pragma once

#include "argv.h"
#include "milter.h"
#include "milter8.h"
#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

struct MILTER8 {
    MILTER m;            // the filter as the list sees it; must be first
    int conn_timeout;    // seconds
    int cmd_timeout;     // seconds
    int msg_timeout;     // seconds
    char *protocol;      // milter_protocol words; null after a hand-over
    char *def_action;    // milter_default_action
    int version;         // the filter's protocol version
    int rq_mask;         // SMFIF_* actions the filter may request
    int ev_mask;         // SMFIP_* options of the filter
    int np_mask;         // events absent from the negotiated version
    VSTRING *buf;        // scratch: outgoing packets, incoming strings
    VSTRING *body;       // body data collected up to one chunk
    VSTREAM *fp;         // the connection, double-buffered, or null
    int state;           // MILTER8_STAT_*
    char *def_reply;     // the reply to every later event, or null
    int skip_event_type; // the event type the filter asked to skip, or 0
    // Private buffers, beyond the members above.
    VSTRING *mac_buf;    // the macro packet of an event
    VSTRING *reply;      // the result text of the last event
    VSTRING *edit_reply; // the reply of a failing edit function
    VSTRING *body_line;  // a replacement body line awaiting its end
};

// A filter in state closed, without reply; the caller fills in the rest.
MILTER8 *milter8_alloc(const char *name, int conn_timeout, int cmd_timeout, int msg_timeout,
                       const char *protocol, const char *def_action, MILTERS *parent);

// Error handling: close, state error, set and return the default reply.
const char *milter8_comm_error(MILTER8 *milter);
const char *milter8_conf_error(MILTER8 *milter);

// Connects and negotiates; 0, or -1 after an error.
int milter8_connect(MILTER8 *milter);

// One event: macros (when any), the event packet (built by the caller
// with milter8_packet_*), the replies; its result.
const char *milter8_event(MILTER8 *milter, int event, int skip_flag, int no_reply_flag,
                          ARGV *macros, VSTRING *packet);

// Packet building into buf.
void milter8_packet_start(VSTRING *buf, int cmd);
void milter8_packet_uint32(VSTRING *buf, unsigned long value);
void milter8_packet_uint16(VSTRING *buf, unsigned value);
void milter8_packet_string(VSTRING *buf, const char *text);

// Reading a reply packet: header, then items; each 0, or -1 after a
// communication error. data_len counts down what is left of the packet.
int milter8_read_resp(MILTER8 *milter, int event, int *command, ssize_t *data_len);
int milter8_read_uint32(MILTER8 *milter, ssize_t *data_len, unsigned long *value);
int milter8_read_string(MILTER8 *milter, ssize_t *data_len, VSTRING *buf);
int milter8_read_raw(MILTER8 *milter, ssize_t *data_len, VSTRING *buf);
int milter8_read_end(MILTER8 *milter, ssize_t data_len);

// Closes the connection; shutdown_too also ends the session for every
// other process that holds it.
void milter8_close(MILTER8 *milter, bool shutdown_too);

// Writes a packet built with milter8_packet_*(), or flushes the
// connection; 0, or -1 after a communication error.
int milter8_write_packet(MILTER8 *milter, VSTRING *buf);
int milter8_flush(MILTER8 *milter);

// The hand-over of one filter (its send operation).
int milter8_send(MILTER *m, VSTREAM *stream);

// Installs the operations of the protocol client in milter->m.
void milter8_set_operations(MILTER8 *milter);

// Negotiation on an already open milter->fp (the connect step without
// the connect), for the fuzz target.
int milter8_handshake(MILTER8 *milter);
