// rewrited_params.h - the parameters rewrited reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

// These are declarations only, so each variable needs exactly one definition in a source file. A
// new parameter also needs a row in one of the tables below, or nothing fills it.
extern char *var_def_transport;
extern char *var_empty_addr;
extern char *var_local_transport;
extern char *var_null_def_xport_maps_key;
extern char *var_null_relay_maps_key;
extern char *var_relay_transport;
extern char *var_relocated_maps;
extern char *var_remote_rwr_domain;
extern char *var_snd_def_xp_maps;
extern char *var_snd_relay_maps;
extern char *var_transport_maps;
extern char *var_virt_alias_doms;
extern char *var_virt_alias_maps;
extern char *var_virt_mailbox_doms;
extern char *var_virt_mailbox_maps;
extern char *var_virt_transport;
extern char *var_vrfy_def_xport;
extern char *var_vrfy_local_xport;
extern char *var_vrfy_relay_maps;
extern char *var_vrfy_relay_xport;
extern char *var_vrfy_relayhost;
extern char *var_vrfy_snd_def_xp_maps;
extern char *var_vrfy_virt_xport;
extern char *var_vrfy_xport_maps;
// Of the two tables declared below, only the boolean one suits an int, so these are yes/no
// settings.
extern int var_allow_min_user;
extern int var_append_at_myorigin;
extern int var_append_dot_mydomain;
extern int var_percent_hack;
extern int var_resolve_dequoted;
extern int var_resolve_nulldom;
extern int var_resolve_num_dom;
extern int var_show_unk_rcpt_table;
extern int var_swap_bangpath;

// The bound is left open, so sizeof does not work on either table through this header.
extern const CONFIG_STR_TABLE rewrited_str_table[];
extern const CONFIG_BOOL_TABLE rewrited_bool_table[];
