// virtual.h - the virtual mailbox delivery agent's per-recipient state and
// sinks: hosted addresses whose mailbox, uid and gid come from tables.
#pragma once

#include "deliver_request.h"
#include "dsn_buf.h"
#include "maps.h"

#include <sys/types.h>

struct VSTREAM;

// The rights and the mailbox of one recipient.
struct USER_ATTR {
    uid_t uid;
    gid_t gid;
    char *mailbox; // the path to write
};

// Everything known about the recipient being worked on.
struct DELIVER_ATTR {
    int level;
    VSTREAM *fp;
    char *queue_name;
    char *queue_id;
    long offset;
    const char *sender;
    char *dsn_envid;
    int dsn_ret;
    RECIPIENT rcpt;
    char *user; // the lower-cased address, the lookup key
    const char *delivered;
    const char *relay;
    MSG_STATS msg_stats;
    DSN_BUF *why;
};

struct LOCAL_STATE {
    int level;
    DELIVER_ATTR msg_attr;
    DELIVER_REQUEST *request;
};

// Agent parameters and tables.
extern char *var_virt_mailbox_base;
extern int var_virt_minimum_uid;
extern int var_strict_mbox_owner;
extern MAPS *virtual_mailbox_maps;
extern MAPS *virtual_uid_maps;
extern MAPS *virtual_gid_maps;
extern int virtual_mbox_lock_mask;

void deliver_attr_init(DELIVER_ATTR *attrp);
void deliver_attr_dump(DELIVER_ATTR *attrp);
void deliver_attr_free(DELIVER_ATTR *attrp);

int deliver_recipient(LOCAL_STATE state, USER_ATTR usr_attr);
// Yes (1) when the address has a mailbox, its status then in *statusp.
int deliver_mailbox(LOCAL_STATE state, USER_ATTR usr_attr, int *statusp);
int deliver_mailbox_file(LOCAL_STATE state, USER_ATTR usr_attr);
int deliver_maildir(LOCAL_STATE state, USER_ATTR usr_attr);
int deliver_unknown(LOCAL_STATE state);

// Reporting with the request's flags, queue id, statistics and relay.
int virtual_sent(LOCAL_STATE *state, const char *status, const char *reason);
int virtual_defer(LOCAL_STATE *state);
int virtual_bounce(LOCAL_STATE *state);
// Defer when the status begins with "4", else bounce.
int virtual_report_failure(LOCAL_STATE *state);

// Effective ids of the mail owner, between deliveries.
void virtual_restore_ids(void);
