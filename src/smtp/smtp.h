// smtp.h - the SMTP and LMTP delivery agent: per-request state, sessions,
// the server conversation and the recipient reports, shared by the
// agent's modules.
#pragma once
#include "argv.h"
#include "deliver_request.h"
#include "dns.h"
#include "dsn_buf.h"
#include "htable.h"
#include "vstream.h"
#include "vstring.h"

#include <ctime>
#include <sys/types.h>

struct SMTP_SESSION;
struct XSASL_CLIENT;

// One delivery request. Created by smtp_state_alloc(), freed by
// smtp_state_free().
struct SMTP_STATE {
    int misc_flags;      // SMTP_MISC_FLAG_*
    VSTREAM *src;        // the request's queue file
    const char *service; // the service name this process runs as
    DELIVER_REQUEST *request;
    SMTP_SESSION *session; // the session in use, null between sessions
    int status;            // OR of the report results: the reply to the queue manager
    ssize_t space_left;    // room left on the current content line
    HTABLE *cache_used;    // server addresses taken from the connection cache
    VSTRING *dest_label;
    VSTRING *dest_prop;
    VSTRING *endp_label;
    VSTRING *endp_prop;
    int nexthop_lookup_mx; // the logical destination was resolved through MX
    char *nexthop_domain;  // the logical destination (owned), or null
    unsigned nexthop_port;
    int rcpt_left; // undecided recipients at the start of the session
    int rcpt_drop; // recipients decided in this session
    int rcpt_keep; // recipients kept for the next server
    DSN_BUF *why;  // the most recent failure
};

// Request-level flags (misc_flags).
#define SMTP_MISC_FLAG_LOOP_DETECT (1 << 0)
#define SMTP_MISC_FLAG_USE_LMTP (1 << 1)
#define SMTP_MISC_FLAG_FIRST_NEXTHOP (1 << 2)
#define SMTP_MISC_FLAG_FINAL_NEXTHOP (1 << 3)
#define SMTP_MISC_FLAG_FINAL_SERVER (1 << 4)
#define SMTP_MISC_FLAG_CONN_LOAD (1 << 5)
#define SMTP_MISC_FLAG_CONN_STORE (1 << 6)
#define SMTP_MISC_FLAG_COMPLETE_SESSION (1 << 7)
#define SMTP_MISC_FLAG_PREF_IPV6 (1 << 8)
#define SMTP_MISC_FLAG_PREF_IPV4 (1 << 9)
#define SMTP_MISC_FLAG_CONN_CACHE_MASK (SMTP_MISC_FLAG_CONN_LOAD | SMTP_MISC_FLAG_CONN_STORE)

// Recipient status words (RECIPIENT u.status) during a request.
#define SMTP_RCPT_STATE_UNDECIDED 0
#define SMTP_RCPT_STATE_KEEP 1
#define SMTP_RCPT_STATE_DROP 2

#define SMTP_RCPT_ISMARKED(rcpt) ((rcpt)->u.status != SMTP_RCPT_STATE_UNDECIDED)
#define SMTP_RCPT_LEFT(state) ((state)->rcpt_left)

// Recipient bookkeeping: keep one for the next server, or drop it as
// decided for this request.
void smtp_rcpt_keep(SMTP_STATE *state, RECIPIENT *rcpt);
void smtp_rcpt_drop(SMTP_STATE *state, RECIPIENT *rcpt);

SMTP_STATE *smtp_state_alloc(void);
void smtp_state_free(SMTP_STATE *state);

// One connection to one server.
struct SMTP_SESSION {
    VSTREAM *stream;   // the connection, or null
    char *dest;        // the destination it was opened for (owned)
    char *host;        // server name (owned)
    char *addr;        // printable server address, or the socket path (owned)
    char *namaddr;     // host[addr] (owned)
    char *helo;        // the server's name from its EHLO/LHLO reply, or null (owned)
    unsigned port;     // 0 for a UNIX-domain session
    char *namaddrport; // namaddr:port, or namaddr for port 0 (owned)
    VSTRING *buffer;   // the last line read from the server
    VSTRING *scratch;
    VSTRING *scratch2;
    int features;       // SMTP_FEATURE_*
    off_t size_limit;   // the server's SIZE, 0 when none
    ARGV *history;      // transcript, null until the first line
    int error_mask;     // MAIL_ERROR_PROTOCOL, MAIL_ERROR_DATA
    time_t expire_time; // > 0: may be cached until then; 0: not; -1: site failure
    int reuse_count;
    int dead;          // the connection must not be used any more
    SMTP_STATE *state; // the request using the session
    // SASL state (smtp_sasl.h): the offered and accepted mechanisms, the
    // credentials and the adaptor client, all owned.
    char *sasl_mechanism_list;
    char *sasl_username;
    char *sasl_passwd;
    XSASL_CLIENT *sasl_client;
    VSTRING *sasl_reply;
};

// Server features (the values are those of the cache properties).
#define SMTP_FEATURE_ESMTP 0x1
#define SMTP_FEATURE_8BITMIME 0x2
#define SMTP_FEATURE_PIPELINING 0x4
#define SMTP_FEATURE_SIZE 0x8
#define SMTP_FEATURE_AUTH 0x20
#define SMTP_FEATURE_BEST_MX 0x1000
#define SMTP_FEATURE_RSET_REJECTED 0x2000
#define SMTP_FEATURE_FROM_CACHE 0x4000
#define SMTP_FEATURE_DSN 0x8000
#define SMTP_FEATURE_PIX_NO_ESMTP 0x10000  // never EHLO to this server
#define SMTP_FEATURE_PIX_DELAY_DOT 0x20000 // pause before the final "." of an old message
// XFORWARD attributes the server takes.
#define SMTP_FEATURE_XFORWARD_NAME 0x40
#define SMTP_FEATURE_XFORWARD_ADDR 0x80
#define SMTP_FEATURE_XFORWARD_PROTO 0x100
#define SMTP_FEATURE_XFORWARD_HELO 0x200
#define SMTP_FEATURE_XFORWARD_DOMAIN 0x400 // SOURCE
#define SMTP_FEATURE_XFORWARD_PORT 0x800
#define SMTP_FEATURE_XFORWARD_IDENT 0x40000

// A new session on stream (which it then owns), or with a null stream.
SMTP_SESSION *smtp_session_alloc(VSTREAM *stream, const char *dest, const char *host,
                                 const char *addr, unsigned port, time_t start, int flags);
void smtp_session_free(SMTP_SESSION *session);
// Ends the state's session (parks it in the connection cache when it is
// still good and may be stored, else frees it), then compacts the
// recipient list.
void smtp_cleanup_session(SMTP_STATE *state);

// A server reply; valid until the next smtp_chat_resp().
struct SMTP_RESP {
    int code;        // of the last line
    const char *dsn; // enhanced status code
    const char *str; // all lines, joined by newlines
    VSTRING *dsn_buf;
    VSTRING *str_buf;
};

// Writes one command line (buffered) and records it in the transcript.
void smtp_chat_cmd(SMTP_SESSION *session, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The same with flags: SMTP_CHAT_FLAG_SECRET keeps the line (an AUTH
// command or a SASL response) out of the transcript and the verbose log.
#define SMTP_CHAT_FLAG_SECRET (1 << 0)
void smtp_chat_cmd_flags(SMTP_SESSION *session, int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Reads one reply, continuation lines included. Leaves through the
// stream's exception on end of input or time-out.
SMTP_RESP *smtp_chat_resp(SMTP_SESSION *session);
void smtp_chat_append(SMTP_SESSION *session, const char *prefix, const char *text);
void smtp_chat_reset(SMTP_SESSION *session);
// Mails the transcript to error_notice_recipient; a failed posting is a
// warning. A session without transcript is a panic.
void smtp_chat_notify(SMTP_SESSION *session);
// The transcript, when the session's errors include a notify_classes
// class and the sender is neither empty nor the double-bounce address.
void smtp_chat_notify_if_due(SMTP_SESSION *session);

// The handshake on a new session: 0 when mail may follow, else the
// failure report's result (recipients dealt with).
int smtp_helo(SMTP_STATE *state);
// One mail transaction on the state's session: 0, or the failure
// report's result.
int smtp_xfer(SMTP_STATE *state);
// Writes one content record (REC_TYPE_NORM or REC_TYPE_CONT) on the
// session's stream with dot-stuffing and folding at smtp_line_length_limit;
// state->space_left is the room left on the current output line.
void smtp_text_out(SMTP_STATE *state, int rec_type, const char *text, ssize_t len);
// Sends QUIT (and reads its reply unless told to skip it): 0 or -1.
int smtp_quit(SMTP_STATE *state);
// The RSET probe of a cached connection: 0 or -1 (nothing reported);
// a refused RSET sets SMTP_FEATURE_RSET_REJECTED.
int smtp_rset(SMTP_STATE *state);

// Exception codes of the agent's own, beyond the stream layer's.
#define SMTP_ERR_DATA 5 // local data error

// Failure reports. Each returns -1.
int smtp_site_fail(SMTP_STATE *state, const char *mta_name, SMTP_RESP *resp, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int smtp_mesg_fail(SMTP_STATE *state, const char *mta_name, SMTP_RESP *resp, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void smtp_rcpt_fail(SMTP_STATE *state, RECIPIENT *rcpt, const char *mta_name, SMTP_RESP *resp,
                    const char *fmt, ...) __attribute__((format(printf, 5, 6)));
int smtp_sess_fail(SMTP_STATE *state);
int smtp_stream_except(SMTP_STATE *state, int code, const char *description);
void smtp_rcpt_done(SMTP_STATE *state, SMTP_RESP *resp, RECIPIENT *rcpt);
// Compacts the recipient list after a session: kept recipients first,
// undecided again; the rest finished.
void smtp_rcpt_cleanup(SMTP_STATE *state);
// A made-up reply that carries only an enhanced status code.
SMTP_RESP *smtp_resp_init(SMTP_RESP *resp, const char *dsn, const char *text);
// Adds the protocol error class for a reply code outside the failure
// classes, or 555, or 500..509.
void smtp_check_code(SMTP_SESSION *session, int code);

// Destinations and connections: does all the work of one request and
// returns its status.
int smtp_connect(SMTP_STATE *state);
// Splits a destination into host and port (network order). Returns an
// owned copy from which the host was taken, or null with why (static or
// in the caller's buffer) set: a syntax error, a bad port or an unknown
// service.
char *smtp_parse_destination(const char *destination, const char *def_service, char **hostp,
                             unsigned *portp, VSTRING *why);

// Server addresses of a domain (MX lookup) or of one host; null with why
// set when none. found_myself (in/out) tells that this host is an MX host.
DNS_RR *smtp_domain_addr(const char *name, int misc_flags, DSN_BUF *why, int *found_myself);
DNS_RR *smtp_host_addr(const char *host, int misc_flags, DSN_BUF *why);

// Host lookup methods (smtp_host_lookup_mask).
#define SMTP_HOST_FLAG_DNS (1 << 0)
#define SMTP_HOST_FLAG_NATIVE (1 << 1)
extern int smtp_host_lookup_mask;
extern unsigned smtp_dns_res_opt;

// Settings (both parameter sets fill these).
extern int var_smtp_conn_tmout;
extern int var_smtp_helo_tmout;
extern int var_smtp_mail_tmout;
extern int var_smtp_rcpt_tmout;
extern int var_smtp_data0_tmout;
extern int var_smtp_data1_tmout;
extern int var_smtp_data2_tmout;
extern int var_smtp_rset_tmout;
extern int var_smtp_quit_tmout;
extern int var_smtp_reuse_time;
extern int var_smtp_mxaddr_limit;
extern int var_smtp_mxsess_limit;
extern int var_smtp_line_limit;
extern char *var_smtp_pix_bug_words;
extern int var_smtp_pix_thresh;
extern int var_smtp_pix_delay;
extern char *var_smtp_helo_name;
extern char *var_smtp_fallback_relay;
extern char *var_best_mx_transp;
extern char *var_lmtp_tcp_port;
extern char *var_smtp_bind_addr;
extern char *var_smtp_bind_addr6;
extern int var_smtp_rand_addr;
extern int var_smtp_defer_mxaddr;
extern int var_ign_mx_lookup_err;
extern int var_smtp_cname_overr;
extern int var_smtp_skip_5xx_greeting;
extern int var_smtp_always_ehlo;
extern int var_smtp_never_ehlo;
extern int var_smtp_skip_quit_resp;
extern int var_smtp_rec_deadline;
extern int var_smtp_quote_821_env;
extern int var_lmtp_assume_final;
