// local_params.cpp - the local delivery agent's settings, read by the
// program's parameter tables, and what its start-up makes of them.
#include "local.h"
#include "maps.h"

char *var_home_mailbox;
char *var_mail_spool_dir;
char *var_mailbox_transport;
char *var_fallback_transport;
char *var_mailbox_command;
char *var_luser_relay;
char *var_cmd_exp_filter;
char *var_fwd_exp_filter;
char *var_exec_exp_filter;
char *var_exec_directory;
char *var_local_cmd_shell;
int var_biff;
int var_frozen_delivered;
int var_strict_mbox_owner;
int var_require_home;
int var_dup_filter_limit;
long var_mailbox_limit;
int var_command_maxtime;
int var_expand_owner;

int local_cmd_deliver_mask;
int local_file_deliver_mask;
int local_deliver_hdr_mask;
int local_ext_prop_mask;
int local_mbox_lock_mask;

char *var_mbox_transp_maps;
char *var_fbck_transp_maps;
char *var_mbox_cmd_maps;

char *var_forward_path;
int var_reset_owner;

MAPS *alias_maps;
