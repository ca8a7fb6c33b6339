// local.h - the local delivery agent's per-recipient state and sinks.
#pragma once

#include "been_here.h"
#include "deliver_request.h"
#include "delivered_hdr.h"
#include "dsn_buf.h"
#include "vstring.h"

#include <string>
#include <sys/types.h>

struct VSTREAM;

// The rights under which files and commands are accessed.
struct USER_ATTR {
    uid_t uid;
    gid_t gid;
    char *home;
    char *logname;
    char *shell;
};

// Everything known about the recipient being worked on.
struct DELIVER_ATTR {
    int level;
    VSTREAM *fp;
    char *queue_name;
    char *queue_id;
    long offset;
    char *encoding;
    const char *sender;
    char *dsn_envid;
    int dsn_ret;
    RECIPIENT rcpt;
    char *domain;
    char *local;
    char *user;
    char *extension;
    char *unmatched;
    const char *owner;
    const char *delivered;
    const char *relay;
    MSG_STATS msg_stats;
    int exp_type;
    const char *exp_from;
    DELIVER_REQUEST *request;
    DSN_BUF *why;
};

#define EXPAND_TYPE_ALIAS (1 << 0)
#define EXPAND_TYPE_FWD (1 << 1)
#define EXPAND_TYPE_INCL (1 << 2)

struct mypasswd;

// The rights of an account, with the strings USER_ATTR points to.
struct local_rights {
    std::string home, logname, shell;
    // Sets usr_attr to the account's uid, gid, home, logname and shell.
    void assign(USER_ATTR *usr_attr, const struct mypasswd *pw);
};

struct LOCAL_STATE {
    int level;
    DELIVER_ATTR msg_attr;
    BH_TABLE *dup_filter;
    DELIVERED_HDR_INFO *loop_info;
    DELIVER_REQUEST *request;
};

// Agent parameters.
extern char *var_home_mailbox;
extern char *var_mail_spool_dir;
extern char *var_mailbox_transport;
extern char *var_fallback_transport;
extern char *var_mailbox_command;
extern char *var_luser_relay;
extern char *var_cmd_exp_filter;
extern char *var_fwd_exp_filter;
extern char *var_exec_exp_filter;
extern char *var_exec_directory;
extern char *var_local_cmd_shell;
extern int var_biff;
extern int var_frozen_delivered;
extern int var_strict_mbox_owner;
extern int var_require_home;
extern int var_dup_filter_limit;
extern long var_mailbox_limit;
extern int var_command_maxtime;
extern int var_expand_owner;
extern int var_reset_owner;        // reset_owner_alias
extern char *var_forward_path;     // forward_path
extern char *var_mbox_transp_maps; // mailbox_transport_maps
extern char *var_fbck_transp_maps; // fallback_transport_maps
extern char *var_mbox_cmd_maps;    // mailbox_command_maps

struct MAPS;
extern MAPS *alias_maps; // alias_maps, opened before the first request

extern int local_cmd_deliver_mask;
extern int local_file_deliver_mask;
extern int local_deliver_hdr_mask;
extern int local_ext_prop_mask;
extern int local_mbox_lock_mask;

// Bits of local_ext_prop_mask (propagate_unmatched_extensions).
#define LOCAL_EXT_PROP_ALIAS (1 << 2)
#define LOCAL_EXT_PROP_FORWARD (1 << 3)
#define LOCAL_EXT_PROP_INCLUDE (1 << 4)

#define DELIVER_HDR_CMD (1 << 0)
#define DELIVER_HDR_FILE (1 << 1)
#define DELIVER_HDR_FWD (1 << 2)

// Delivers every recipient of the request (service is the transport's
// name, the relay in reports) and returns their statuses or'ed: 0 when
// each was delivered or reported.
int local_deliver(DELIVER_REQUEST *request, const char *service);

void deliver_attr_init(DELIVER_ATTR *attrp);
void deliver_attr_dump(DELIVER_ATTR *attrp);
void deliver_attr_free(DELIVER_ATTR *attrp);

int deliver_recipient(LOCAL_STATE state, USER_ATTR usr_attr);
int deliver_switch(LOCAL_STATE state, USER_ATTR usr_attr);
int deliver_mailbox(LOCAL_STATE state, USER_ATTR usr_attr, int *statusp);
int deliver_unknown(LOCAL_STATE state, USER_ATTR usr_attr);
int bounce_workaround(LOCAL_STATE state);

int deliver_mailbox_file(LOCAL_STATE state, USER_ATTR usr_attr);
int deliver_maildir(LOCAL_STATE state, USER_ATTR usr_attr, const char *path);
int deliver_command(LOCAL_STATE state, USER_ATTR usr_attr, const char *command);
void biff_notify(const char *text, ssize_t len);

// Expansion of aliases and forward files, and forwarding.
int deliver_alias(LOCAL_STATE state, USER_ATTR usr_attr, char *name, int *statusp);
int deliver_dotforward(LOCAL_STATE state, USER_ATTR usr_attr, int *statusp);
int deliver_include(LOCAL_STATE state, USER_ATTR usr_attr, char *path);
int deliver_file(LOCAL_STATE state, USER_ATTR usr_attr, const char *path);

// The members of an expansion: a text of addresses, or a file of them
// (lines beginning with "#" skipped); each address raises *addr_count
// when a counter is given.
struct TOK822;

enum local_member_type {
    LOCAL_MEMBER_FILE,    // "/path", a maildir with a trailing "/"
    LOCAL_MEMBER_HOME,    // "~/path" below the home of the rights
    LOCAL_MEMBER_COMMAND, // "|command"
    LOCAL_MEMBER_INCLUDE, // ":include:path", in any case
    LOCAL_MEMBER_ADDRESS, // anything else
};

struct local_member {
    local_member_type kind;
    char *rest; // the path, command or address within the text
};

// What one member in its internal form names.
local_member local_member_kind(char *text);
int deliver_token_string(LOCAL_STATE state, USER_ATTR usr_attr, char *string, int *addr_count);
int deliver_token_stream(LOCAL_STATE state, USER_ATTR usr_attr, VSTREAM *fp, int *addr_count);
int deliver_token(LOCAL_STATE state, USER_ATTR usr_attr, TOK822 *addr);
int deliver_token_home(LOCAL_STATE state, USER_ATTR usr_attr, char *addr);
int deliver_resolve_tree(LOCAL_STATE state, USER_ATTR usr_attr, TOK822 *addr);
int deliver_resolve_addr(LOCAL_STATE state, USER_ATTR usr_attr, char *addr);
int deliver_indirect(LOCAL_STATE state);

// The forwarding table of one top-level recipient: forward_init() before
// its delivery, forward_append() for each address forwarded as a new
// message (0, or non-zero when the message cannot be written), and
// forward_finish() after it, which sends the messages while the status
// (cancel, non-zero to abandon them all) stays 0, reports the recipient
// relayed once per message and returns the status.
void forward_init(void);
int forward_append(DELIVER_ATTR attr);
int forward_finish(DELIVER_REQUEST *request, DELIVER_ATTR attr, int cancel);

#define LOCAL_EXP_EXTENSION_MATCHED (1 << 2)
int local_expand(VSTRING *result, const char *pattern, LOCAL_STATE *state, USER_ATTR *usr_attr,
                 const char *filter);

// Reporting with the request's flags, queue id, statistics and relay.
int local_sent(LOCAL_STATE *state, const char *status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int local_defer(LOCAL_STATE *state);
int local_bounce(LOCAL_STATE *state);
// Defer when the status begins with "4", else bounce through the owner.
int local_report_failure(LOCAL_STATE *state);

// Effective ids of the mail owner, between deliveries.
void local_restore_ids(void);
