// ingressd.h - the SMTP server's session record and its shared helpers.
#pragma once

#include "anvil_clnt.h"
#include "argv.h"
#include "ingressd_token.h"
#include "mail_error.h"
#include "vstream.h"
#include "vstring.h"

#include <sys/socket.h>
#include <sys/time.h>

// Client attributes that a trusted sending server forwarded with XFORWARD:
// for logging and the queue file only, never for access decisions.
struct INGRESSD_XFORWARD_ATTR {
    int flags; // INGRESSD_XFORWARD_FLAG_*
    char *name;
    char *addr;
    char *port;
    char *namaddr;
    char *rfc_addr;
    char *protocol;
    char *helo_name;
    char *ident;  // the upstream queue id
    char *domain; // rewrite context: "local" or "remote"
};

#define INGRESSD_XFORWARD_FLAG_INIT (1 << 0)
#define INGRESSD_XFORWARD_FLAG_NAME (1 << 1)
#define INGRESSD_XFORWARD_FLAG_ADDR (1 << 2)
#define INGRESSD_XFORWARD_FLAG_PROTO (1 << 3)
#define INGRESSD_XFORWARD_FLAG_HELO (1 << 4)
#define INGRESSD_XFORWARD_FLAG_IDENT (1 << 5)
#define INGRESSD_XFORWARD_FLAG_DOMAIN (1 << 6)
#define INGRESSD_XFORWARD_FLAG_PORT (1 << 7)
// The forwarded client identity is in use.
#define INGRESSD_XFORWARD_FLAG_CLIENT_MASK                                                         \
    (INGRESSD_XFORWARD_FLAG_NAME | INGRESSD_XFORWARD_FLAG_ADDR | INGRESSD_XFORWARD_FLAG_PROTO |    \
     INGRESSD_XFORWARD_FLAG_HELO | INGRESSD_XFORWARD_FLAG_PORT)

// One postponed restriction decision.
struct INGRESSD_DEFER {
    int active;
    VSTRING *reason; // the reply text after the code and status
    VSTRING *dsn;    // the enhanced status code
    int code;        // the SMTP reply code
    int error_class; // MAIL_ERROR_*
};

struct XSASL_SERVER;

struct INGRESSD_STATE {
    int flags; // INGRESSD_FLAG_*
    int err;   // cleanup status of the current message
    VSTREAM *client;
    VSTRING *buffer;   // command line, then the reply being formatted
    VSTRING *addr_buf; // the last extracted address
    char *service;
    struct timeval arrival_time;
    // Client identity.
    char *name;
    char *reverse_name;
    char *addr;
    char *port;
    char *namaddr;
    char *rfc_addr;
    int addr_family;
    struct sockaddr_storage sockaddr;
    socklen_t sockaddr_len;
    int name_status;
    int reverse_name_status;
    int conn_count;
    int conn_rate;
    // Errors and transcript.
    int error_count;
    int error_mask;
    int notify_mask;
    ARGV *history;
    const char *reason;
    // Session and transaction.
    char *helo_name;
    char *queue_id;
    struct MAIL_STREAM *dest; // the open submission stream, or null
    VSTREAM *cleanup;         // its stream
    char *dsn_envid;
    int dsn_ret;
    const char *encoding;
    char *sasl_sender; // an AUTH= identity kept for an authenticated session
    char *sasl_method; // set once the client authenticated
    char *sasl_username;
    XSASL_SERVER *sasl_server; // non-null: AUTH is available in this session
    VSTRING *sasl_reply;       // the adaptor's challenge or error text
    char *sasl_mechanism_list; // announced in EHLO
    INGRESSD_XFORWARD_ATTR xforward;
    struct INGRESSD_PROXY *proxy; // the before-queue filter of this transaction
    char *proxy_mail;             // the client's MAIL command line, for that filter
    // Side effects of access table actions, for the cleanup service.
    char *saved_filter;
    char *saved_redirect;
    char *saved_bcc;
    VSTRING *dsn_buf;
    VSTRING *dsn_orcpt_buf;
    int rcpt_count;
    char *access_denied;
    const char *sender;
    char *verp_delims;
    char *recipient;
    char *protocol;
    const char *where;
    off_t msg_size;
    off_t act_size;
    int junk_cmds;
    int rcpt_overshoot;
    const char *rewrite_context;
    int saved_flags;
    int discard;
    VSTRING *instance;
    int seqno;
    int ehlo_discard_mask;
    int chat_hidden; // the next lines belong to an AUTH exchange
    ARGV *ehlo_argv; // EHLO reply under construction
    // Restriction state (ingressd_check.cpp).
    char *etrn_name;
    int recursion;      // nesting depth of list evaluation
    int warn_if_reject; // depth of a pending warn_if_reject, or 0
    INGRESSD_DEFER defer_if_reject;
    INGRESSD_DEFER defer_if_permit;
    int defer_if_permit_client; // defer_if_permit's active flag after each stage
    int defer_if_permit_helo;
    int defer_if_permit_sender;
    int sender_rcptmap_checked;
    int recipient_rcptmap_checked;
    VSTRING *expand_buf; // scratch for dollar-name expansion, made on first use
    ARGV *prepend;       // header lines that table actions add to the message
    // Mail filters (ingressd_milter.cpp).
    const char **milter_argv;       // the arguments of the current event
    int milter_argc;                // its capacity
    const char *milter_reject_text; // the restrictions' verdict on this recipient
};

// Session flags.
#define INGRESSD_FLAG_HANGUP (1 << 0)
#define INGRESSD_FLAG_ILL_PIPELINING (1 << 1)
#define INGRESSD_FLAG_AUTH_USED (1 << 2)
#define INGRESSD_FLAG_AUTH_OPT (1 << 3) // this MAIL command had AUTH=

// Jump codes of the client stream (1 and 2 come from the stream layer).
#define INGRESSD_JMP_EOF 1
#define INGRESSD_JMP_TIME 2
#define INGRESSD_JMP_QUIET 3
#define INGRESSD_JMP_RESTART 4
#define INGRESSD_JMP_DATA 5

// Name status of the client identity.
#define INGRESSD_PEER_CODE_OK 2
#define INGRESSD_PEER_CODE_TEMP 4
#define INGRESSD_PEER_CODE_PERM 5
#define INGRESSD_PEER_CODE_FORGED 6

// A session on standard input run by a user other than the mail owner.
bool ingressd_stand_alone(const INGRESSD_STATE *state);

// ingressd_state.cpp
void ingressd_state_init(INGRESSD_STATE *state, VSTREAM *stream, const char *service);
void ingressd_state_reset(INGRESSD_STATE *state);
void ingressd_peer_init(INGRESSD_STATE *state);
void ingressd_peer_reset(INGRESSD_STATE *state);
int ingressd_error_classes(const char *text); // notify_classes words to a mask
// " from=<sender> to=<recipient> proto=... helo=<...>", each part only when
// set, for the end of a log line; valid until the next call.
const char *ingressd_whatsup(const INGRESSD_STATE *state);

// ingressd_chat.cpp
void ingressd_chat_query(INGRESSD_STATE *state);
void ingressd_chat_reply(INGRESSD_STATE *state, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ingressd_chat_notify(INGRESSD_STATE *state);
void ingressd_chat_reset(INGRESSD_STATE *state);
void smtp_chat_append(INGRESSD_STATE *state, const char *prefix, const char *text);
void chat_reset(INGRESSD_STATE *state, int threshold);
// The text of a client line as it may be logged or recorded: AUTH keeps its
// first two words, lines of an AUTH exchange are hidden entirely.
const char *ingressd_chat_safe(const INGRESSD_STATE *state, const char *line);

// ingressd_cmds.cpp (HELO, EHLO and the simple commands)
int helo_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int ehlo_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int rset_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int noop_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int quit_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int vrfy_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int etrn_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
void helo_reset(INGRESSD_STATE *state);
void collapse_args(int argc, INGRESSD_TOKEN *argv);

// ingressd_mail.cpp (the transaction: MAIL and RCPT)
int mail_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int rcpt_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int extract_addr(INGRESSD_STATE *state, INGRESSD_TOKEN *arg, int allow_empty_addr,
                 int strict_rfc821);
void mail_reset(INGRESSD_STATE *state);
void rcpt_reset(INGRESSD_STATE *state);
// An AUTH= parameter of MAIL: null to go on, else the reply sent.
const char *ingressd_sasl_mail_opt(INGRESSD_STATE *state, const char *value);

// ingressd_data.cpp (the cleanup stream and DATA)
int mail_open_stream(INGRESSD_STATE *state);
int data_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
void comment_sanitize(VSTRING *buf);

// ingressd_xforward.cpp (the forwarded client attributes)
void ingressd_xforward_init(INGRESSD_STATE *state);
void ingressd_xforward_reset(INGRESSD_STATE *state);
// Sets flags to INIT and every client attribute to "unknown"; flags must be 0.
void ingressd_xforward_preset(INGRESSD_STATE *state);

// ingressd_xclient.cpp (XCLIENT and XFORWARD)
int xclient_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);
int xforward_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv);

// ingressd.cpp: helpers of the session engine.
[[noreturn]] void cant_announce_feature(INGRESSD_STATE *state, const char *feature);
[[noreturn]] void cant_permit_command(INGRESSD_STATE *state, const char *command);

// The client's rate of an event as reported to anvil (anvil_clnt_mail,
// anvil_clnt_rcpt) when it exceeds a positive limit, else 0 (also when
// anvil does not apply to the client or did not answer).
int ingressd_anvil_rate(INGRESSD_STATE *state, int limit,
                        int (*report)(ANVIL_CLNT *, const char *, const char *, int *));

// Module state built once per process (ingressd.cpp).
struct MATCH_LIST;
struct MAPS;
extern MATCH_LIST *ingressd_verp_clients;
extern bool ingressd_xclient_allowed;
extern bool ingressd_xforward_allowed;
extern bool ingressd_xclient_hosts_error; // the host list failed for this client
extern bool ingressd_xforward_hosts_error;
// Decides the two flags above for the session's current client (false in
// a stand-alone session): at connection time and after XCLIENT.
void ingressd_xhosts_decide(INGRESSD_STATE *state);
extern MAPS *ingressd_ehlo_discard_maps;
extern int ingressd_ehlo_discard_error; // the last discard-table lookup failed
// Matches the client's name and address against a host list; -1 on a
// lookup error, else 0 or 1.
int ingressd_match_client(INGRESSD_STATE *state, MATCH_LIST *list);
