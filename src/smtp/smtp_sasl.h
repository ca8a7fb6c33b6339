// smtp_sasl.h - SASL authentication of the SMTP and LMTP client: the
// mechanisms a server offers, the credentials per server (or sender) and
// the AUTH exchange through the SASL client adaptor.
#pragma once

struct SMTP_SESSION;
struct SMTP_STATE;
struct DSN_BUF;

// Settings (both parameter sets fill these).
extern char *var_smtp_sasl_passwd;
extern char *var_smtp_sasl_type;
extern char *var_smtp_sasl_path;
extern char *var_smtp_sasl_opts;
extern char *var_smtp_sasl_mechs;
extern char *var_smtp_sasl_cache_name;
extern int var_smtp_sasl_cache_time;
extern int var_smtp_sender_auth;
extern int var_smtp_sasl_auth_soft_bounce;
extern int var_smtp_dummy_mail_auth;

// At process start, when SASL is enabled: opens the password tables and
// the adaptor; a missing table setting or adaptor is fatal.
void smtp_sasl_initialize(void);

// Empties the SASL fields of a new session.
void smtp_sasl_connect(SMTP_SESSION *session);

// Handles one AUTH line of the EHLO reply (words: the offered
// mechanisms); sets feature AUTH.
void smtp_sasl_helo_auth(SMTP_SESSION *session, const char *words);

// After the handshake with feature AUTH: 0 when mail may follow (with or
// without authentication), else the session failure's result.
int smtp_sasl_helo_login(SMTP_STATE *state);

// Credentials for the session into its user name and password: 1 found,
// 0 not. A table error leaves through the stream exception as a local
// data error.
int smtp_sasl_passwd_lookup(SMTP_SESSION *session);

// A new adaptor client for the session with the option words in value
// (name: the parameter that holds them); failure is fatal.
void smtp_sasl_start(SMTP_SESSION *session, const char *name, const char *value);

// The AUTH exchange: 1 authenticated, 0 rejected by the server, -1 failed
// here; why tells the reason after 0 and -1.
int smtp_sasl_authenticate(SMTP_SESSION *session, DSN_BUF *why);

// Frees the session's SASL state.
void smtp_sasl_cleanup(SMTP_SESSION *session);

// A parked session carries no SASL state: both do nothing.
void smtp_sasl_passivate(SMTP_SESSION *session);
void smtp_sasl_activate(SMTP_SESSION *session);

// The words (separated by blanks and tabs) that pass the mechanism
// filter, joined by single blanks; words itself without a filter or when
// empty. The result stays valid until the next call.
const char *smtp_sasl_compat_mechs(const char *words);
