// milter.h - a list of mail filters: the per-event fan-out over every
// filter, the macro name lists and their lookup through the host program,
// the edit callbacks through which filters change a message, and the
// hand-over of open filter connections from the SMTP server to the
// cleanup service over the cleanup stream.
//
// Every event returns null (continue) or the first reply of a filter, in
// the form the callers apply: "4xx ..." or "5xx ..." (an SMTP reply), "D"
// (discard), "H" (hold) or "S" (shut down the connection). A filter that
// cannot be reached or that misbehaves answers with its default reply.
// Texts returned stay valid until the next event on the list.
#pragma once

#include "argv.h"
#include "vstream.h"
#include "vstring.h"

#include <sys/types.h>

// ---- Macro name lists ----

// Eight lists of macro names separated by blanks, commas, tabs, CR or LF,
// one per event stage; each member is a private copy, or null.
struct MILTER_MACROS {
    char *conn_macros; // connect
    char *helo_macros; // HELO/EHLO
    char *mail_macros; // MAIL FROM
    char *rcpt_macros; // RCPT TO
    char *data_macros; // DATA
    char *eoh_macros;  // end of headers
    char *eod_macros;  // end of message
    char *unk_macros;  // unknown command
};

// milter_macros_alloc() modes.
#define MILTER_MACROS_ALLOC_ZERO 1  // all eight null
#define MILTER_MACROS_ALLOC_EMPTY 2 // each its own empty string

// Copies of the eight lists (null stays null); free with milter_macros_free().
MILTER_MACROS *milter_macros_create(const char *conn_macros, const char *helo_macros,
                                    const char *mail_macros, const char *rcpt_macros,
                                    const char *data_macros, const char *eoh_macros,
                                    const char *eod_macros, const char *unk_macros);

// Empty lists; any mode but the two above is a panic.
MILTER_MACROS *milter_macros_alloc(int mode);

// Frees each non-null member and the structure.
void milter_macros_free(MILTER_MACROS *mp);

// Attribute-list slave functions (ATTR_TYPE_FUNC) that write or read the
// eight lists as the string attributes conn_macros ... unk_macros. The
// reader needs all eight; ptr is a MILTER_MACROS from
// milter_macros_alloc(MILTER_MACROS_ALLOC_ZERO), whose members it fills.
// They return the writer's result, or -1 when a list is missing.
int milter_macros_print(int (*print_fn)(VSTREAM *, int, ...), VSTREAM *stream, int flags,
                        const void *ptr);
int milter_macros_scan(int (*scan_fn)(VSTREAM *, int, ...), VSTREAM *stream, int flags, void *ptr);

// ---- Callbacks of the host program ----

// The value of one macro name (e.g. "{i}" or "j"), or null when it has none.
typedef const char *(*MILTER_MAC_LOOKUP_FN)(const char *name, void *context);

// Edit functions, called after the end of the message; each returns null
// for success or a reply text, after which the filter library applies no
// further requests of that filter. Header positions count the headers
// that filters see, from 1 (see milter8.h for the +1 of insertions).
typedef const char *(*MILTER_ADD_HEADER_FN)(void *context, const char *name, const char *space,
                                            const char *value);
typedef const char *(*MILTER_EDIT_HEADER_FN)(void *context, long position, const char *name,
                                             const char *space, const char *value);
typedef const char *(*MILTER_DEL_HEADER_FN)(void *context, long position, const char *name);
typedef const char *(*MILTER_EDIT_FROM_FN)(void *context, const char *sender, const char *args);
typedef const char *(*MILTER_EDIT_RCPT_FN)(void *context, const char *recipient);
typedef const char *(*MILTER_EDIT_RCPT_PAR_FN)(void *context, const char *recipient,
                                               const char *args);
// Body replacement: MILTER_BODY_START (buf null), one MILTER_BODY_LINE per
// line (buf holds the line without its line end), MILTER_BODY_END.
typedef const char *(*MILTER_EDIT_BODY_FN)(void *context, int command, VSTRING *buf);

#define MILTER_BODY_START 1
#define MILTER_BODY_LINE 2
#define MILTER_BODY_END 3

// ---- One filter ----

struct MILTERS;

// MILTER flags.
#define MILTER_FLAG_WANT_RCPT_REJ 0x01 // the filter wants rejected recipients too

// rcpt_event flags.
#define MILTER_FLAG_RCPT_REJECTED 0x01 // the host rejected this recipient

// One filter as the list sees it; the protocol client fills in the
// operations (milter8.h).
struct MILTER {
    char *name;            // the filter's service name, "transport:endpoint"
    int flags;             // MILTER_FLAG_*
    MILTER *next;          // list link
    MILTERS *parent;       // the list
    MILTER_MACROS *macros; // the filter's own macro lists, or null
    const char *(*conn_event)(MILTER *m, const char *client_name, const char *client_addr,
                              const char *client_port, unsigned addr_family, ARGV *macros);
    const char *(*helo_event)(MILTER *m, const char *helo_name, int esmtp, ARGV *macros);
    const char *(*mail_event)(MILTER *m, const char **argv, ARGV *macros);
    const char *(*rcpt_event)(MILTER *m, const char **argv, ARGV *macros);
    const char *(*data_event)(MILTER *m, ARGV *macros);
    const char *(*message)(MILTER *m, VSTREAM *qfile, off_t data_offset, ARGV *eoh_macros,
                           ARGV *eod_macros);
    const char *(*unknown_event)(MILTER *m, const char *command, ARGV *macros);
    const char *(*other_event)(MILTER *m);
    void (*abort)(MILTER *m);
    void (*disc_event)(MILTER *m);
    int (*active)(MILTER *m);
    int (*send)(MILTER *m, VSTREAM *stream);
    void (*free)(MILTER *m);
};

// ---- The filter list ----

struct MILTERS {
    MILTER *milter_list; // first filter
    MILTER_MAC_LOOKUP_FN mac_lookup;
    void *mac_context;
    MILTER_MACROS *macros; // the list's macro lists (owned)
    void *chg_context;     // context of the edit functions
    MILTER_ADD_HEADER_FN add_header;
    MILTER_EDIT_HEADER_FN upd_header;
    MILTER_EDIT_HEADER_FN ins_header;
    MILTER_DEL_HEADER_FN del_header;
    MILTER_EDIT_FROM_FN chg_from;
    MILTER_EDIT_RCPT_FN add_rcpt;
    MILTER_EDIT_RCPT_PAR_FN add_rcpt_par;
    MILTER_EDIT_RCPT_FN del_rcpt;
    MILTER_EDIT_BODY_FN repl_body;
};

// A list with one filter per name in names (separated by blanks, commas,
// tabs, CR or LF), in order; it takes ownership of macros. Timeouts in
// seconds; protocol and def_action are milter_protocol and
// milter_default_action. Callbacks are null until set. Free with
// milter_free().
MILTERS *milter_new(const char *names, int conn_timeout, int cmd_timeout, int msg_timeout,
                    const char *protocol, const char *def_action, MILTER_MACROS *macros);

// Installs the macro lookup.
void milter_macro_callback(MILTERS *milters, MILTER_MAC_LOOKUP_FN lookup, void *context);

// Installs the edit functions; note the order upd, ins, del.
void milter_edit_callback(MILTERS *milters, MILTER_ADD_HEADER_FN add_header,
                          MILTER_EDIT_HEADER_FN upd_header, MILTER_EDIT_HEADER_FN ins_header,
                          MILTER_DEL_HEADER_FN del_header, MILTER_EDIT_FROM_FN chg_from,
                          MILTER_EDIT_RCPT_FN add_rcpt, MILTER_EDIT_RCPT_PAR_FN add_rcpt_par,
                          MILTER_EDIT_RCPT_FN del_rcpt, MILTER_EDIT_BODY_FN repl_body,
                          void *context);

// The names in macro_names that have a value, as name, value, name, value
// ... (the caller frees the vector); null when no lookup is installed.
ARGV *milter_macro_lookup(MILTERS *milters, const char *macro_names);

// ---- Events: null, or the first filter's reply ----

// addr_family: AF_INET, AF_INET6, AF_UNIX, or anything else for unknown.
const char *milter_conn_event(MILTERS *milters, const char *client_name, const char *client_addr,
                              const char *client_port, unsigned addr_family);
const char *milter_helo_event(MILTERS *milters, const char *helo_name, int esmtp);
// argv: the sender, then the ESMTP arguments, null-terminated.
const char *milter_mail_event(MILTERS *milters, const char **argv);
// flags: MILTER_FLAG_RCPT_REJECTED; argv as for the sender.
const char *milter_rcpt_event(MILTERS *milters, int flags, const char **argv);
const char *milter_data_event(MILTERS *milters);
const char *milter_unknown_event(MILTERS *milters, const char *command);
// The first filter's pending default reply, without contacting any.
const char *milter_other_event(MILTERS *milters);
// The message content of queue file qfile from data_offset (the first
// content record) to the end of the content.
const char *milter_message(MILTERS *milters, VSTREAM *qfile, off_t data_offset);

// Every filter; no result.
void milter_abort(MILTERS *milters);
void milter_disc_event(MILTERS *milters);

// Frees every filter, the macro lists and the list.
void milter_free(MILTERS *milters);

// ---- Hand-over over the cleanup stream ----

// Writes a filter-count record and the active filters with their
// connections; 0, or -1 after "cannot send milters to service %s".
int milter_send(MILTERS *milters, VSTREAM *stream);

// A count record of 0, for a list whose filters are not handed over.
int milter_dummy(MILTERS *milters, VSTREAM *stream);

// The filters announced by a count record: an empty list for a count
// below 1; null after "cannot receive milters via service %s socket".
MILTERS *milter_receive(VSTREAM *stream, int count);
