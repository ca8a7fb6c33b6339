// milter8.h - one mail filter over the published milter protocol: its
// command, reply, action, option and macro-stage codes, and the two ways
// to make one (a new filter by name, or one received by hand-over).
//
// A packet on the wire is a 32-bit length in network byte order (command
// byte plus data), the command or reply letter, and the data.
#pragma once

#include "milter.h"

// Commands, client to filter.
#define SMFIC_ABORT 'A'
#define SMFIC_BODY 'B'
#define SMFIC_CONNECT 'C'
#define SMFIC_MACRO 'D'
#define SMFIC_BODYEOB 'E'
#define SMFIC_HELO 'H'
#define SMFIC_QUIT_NC 'K'
#define SMFIC_HEADER 'L'
#define SMFIC_MAIL 'M'
#define SMFIC_EOH 'N'
#define SMFIC_OPTNEG 'O'
#define SMFIC_QUIT 'Q'
#define SMFIC_RCPT 'R'
#define SMFIC_DATA 'T'
#define SMFIC_UNKNOWN 'U'

// Replies and requests, filter to client.
#define SMFIR_ADDRCPT '+'
#define SMFIR_DELRCPT '-'
#define SMFIR_ADDRCPT_PAR '2'
#define SMFIR_SHUTDOWN '4'
#define SMFIR_ACCEPT 'a'
#define SMFIR_REPLBODY 'b'
#define SMFIR_CONTINUE 'c'
#define SMFIR_DISCARD 'd'
#define SMFIR_CHGFROM 'e'
#define SMFIR_CONN_FAIL 'f'
#define SMFIR_ADDHEADER 'h'
#define SMFIR_INSHEADER 'i'
#define SMFIR_SETSYMLIST 'l'
#define SMFIR_CHGHEADER 'm'
#define SMFIR_PROGRESS 'p'
#define SMFIR_QUARANTINE 'q'
#define SMFIR_REJECT 'r'
#define SMFIR_SKIP 's'
#define SMFIR_TEMPFAIL 't'
#define SMFIR_REPLYCODE 'y'

// Actions the filter may request.
#define SMFIF_ADDHDRS 0x01
#define SMFIF_CHGBODY 0x02
#define SMFIF_ADDRCPT 0x04
#define SMFIF_DELRCPT 0x08
#define SMFIF_CHGHDRS 0x10
#define SMFIF_QUARANTINE 0x20
#define SMFIF_CHGFROM 0x40
#define SMFIF_ADDRCPT_PAR 0x80
#define SMFIF_SETSYMLIST 0x100
#define SMFIF_ALL_ACTIONS 0x1ff

// Protocol options: events not sent, replies not awaited, and two more.
#define SMFIP_NOCONNECT 0x01
#define SMFIP_NOHELO 0x02
#define SMFIP_NOMAIL 0x04
#define SMFIP_NORCPT 0x08
#define SMFIP_NOBODY 0x10
#define SMFIP_NOHDRS 0x20
#define SMFIP_NOEOH 0x40
#define SMFIP_NR_HDR 0x80
#define SMFIP_NOUNKNOWN 0x100
#define SMFIP_NODATA 0x200
#define SMFIP_SKIP 0x400
#define SMFIP_RCPT_REJ 0x800
#define SMFIP_NR_CONN 0x1000
#define SMFIP_NR_HELO 0x2000
#define SMFIP_NR_MAIL 0x4000
#define SMFIP_NR_RCPT 0x8000
#define SMFIP_NR_DATA 0x10000
#define SMFIP_NR_UNKN 0x20000
#define SMFIP_NR_EOH 0x40000
#define SMFIP_NR_BODY 0x80000
#define SMFIP_HDR_LEADSPC 0x100000

// Macro stages in a negotiation reply.
#define SMFIM_CONNECT 0
#define SMFIM_HELO 1
#define SMFIM_ENVFROM 2
#define SMFIM_ENVRCPT 3
#define SMFIM_DATA 4
#define SMFIM_EOM 5
#define SMFIM_EOH 6

// Incoming packets are at least 1 and below this many bytes long.
#define MILTER8_PACKET_LIMIT 0x40000000L

// Body data go out in chunks of at most this many bytes.
#define MILTER8_CHUNK_SIZE 65535

// Filter states (the numbers travel in the hand-over).
#define MILTER8_STAT_ERROR 1
#define MILTER8_STAT_CLOSED 2
#define MILTER8_STAT_READY 3
#define MILTER8_STAT_ENVELOPE 4
#define MILTER8_STAT_MESSAGE 5
#define MILTER8_STAT_ACCEPT_CON 6
#define MILTER8_STAT_ACCEPT_MSG 7
#define MILTER8_STAT_REJECT_CON 8

// A closed filter for the service name "transport:endpoint" (inet, unix
// or local); it connects at its connect event. Freed through its free
// operation.
MILTER *milter8_create(const char *name, int conn_timeout, int cmd_timeout, int msg_timeout,
                       const char *protocol, const char *def_action, MILTERS *parent);

// One filter handed over on stream (its attributes, then its descriptor),
// or null with a warning.
MILTER *milter8_receive(VSTREAM *stream, MILTERS *parent);
