// rewrited_params.cpp - the parameters rewrited reads, their defaults and limits.
#include "rewrited_params.h"

#include "attr.h"
#include "dict.h"
#include "events.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "maps.h"
#include "msg.h"
#include "resolve_clnt.h"
#include "rewrite_clnt.h"
#include "rewrited.h"
#include "stringops.h"
#include "transport.h"
#include "vstring.h"

// Provides storage for the service's own settings and two tables that tell the server skeleton how
// to fill it. main passes both tables to multi_server_main; each row ties a parameter name and
// default to the variable that receives the value. Until that loading is done the strings are null
// and the switches are zero, so code that runs earlier may take the address of a variable but must
// not use its value.
char *var_def_transport;
char *var_empty_addr;
char *var_local_transport;
char *var_null_def_xport_maps_key;
char *var_null_relay_maps_key;
char *var_relay_transport;
char *var_relocated_maps;
// Used by remote_context as both origin and domain; leaving it empty turns off both completions
// for remote addresses.
char *var_remote_rwr_domain;
char *var_snd_def_xp_maps;
char *var_snd_relay_maps;
// When empty, pre_jail_init opens no transport table for ordinary requests.
char *var_transport_maps;
char *var_virt_alias_doms;
char *var_virt_alias_maps;
char *var_virt_mailbox_doms;
char *var_virt_mailbox_maps;
char *var_virt_transport;
// The variables with vrfy in their names are reached through resolve_verify and don't affect
// ordinary requests.
char *var_vrfy_def_xport;
char *var_vrfy_local_xport;
char *var_vrfy_relay_maps;
char *var_vrfy_relay_xport;
char *var_vrfy_relayhost;
char *var_vrfy_snd_def_xp_maps;
char *var_vrfy_virt_xport;
char *var_vrfy_xport_maps;
int var_allow_min_user;
// Has an effect only when the address has no "@", no "!" or "%" conversion was made, and the
// context has an origin.
int var_append_at_myorigin;
// Applies to the part after the last "@", including one that rewrite_tree has just added.
int var_append_dot_mydomain;
int var_percent_hack;
int var_resolve_dequoted;
int var_resolve_nulldom;
int var_resolve_num_dom;
int var_show_unk_rcpt_table;
// Tested before var_percent_hack, so an address with both "!" and "%" is split at the "!" when
// both switches are on.
int var_swap_bangpath;

// The last two columns are the minimum and maximum length, where a maximum of 0 means no limit. A
// minimum of 1 rejects an empty setting, as for the transports and the null lookup keys; table
// lists, the probe relayhost and the remote domain have 0 because empty is a valid way to turn
// them off. New rows must go before the null row, which ends the table.
const CONFIG_STR_TABLE rewrited_str_table[] = {
    {VAR_TRANSPORT_MAPS, DEF_TRANSPORT_MAPS, &var_transport_maps, 0, 0},
    {VAR_LOCAL_TRANSPORT, DEF_LOCAL_TRANSPORT, &var_local_transport, 1, 0},
    {VAR_VIRT_TRANSPORT, DEF_VIRT_TRANSPORT, &var_virt_transport, 1, 0},
    {VAR_RELAY_TRANSPORT, DEF_RELAY_TRANSPORT, &var_relay_transport, 1, 0},
    {VAR_DEF_TRANSPORT, DEF_DEF_TRANSPORT, &var_def_transport, 1, 0},
    {VAR_VIRT_ALIAS_MAPS, DEF_VIRT_ALIAS_MAPS, &var_virt_alias_maps, 0, 0},
    {VAR_VIRT_ALIAS_DOMS, DEF_VIRT_ALIAS_DOMS, &var_virt_alias_doms, 0, 0},
    {VAR_VIRT_MAILBOX_MAPS, DEF_VIRT_MAILBOX_MAPS, &var_virt_mailbox_maps, 0, 0},
    {VAR_VIRT_MAILBOX_DOMS, DEF_VIRT_MAILBOX_DOMS, &var_virt_mailbox_doms, 0, 0},
    {VAR_RELOCATED_MAPS, DEF_RELOCATED_MAPS, &var_relocated_maps, 0, 0},
    {VAR_EMPTY_ADDR, DEF_EMPTY_ADDR, &var_empty_addr, 1, 0},
    {VAR_VRFY_XPORT_MAPS, DEF_VRFY_XPORT_MAPS, &var_vrfy_xport_maps, 0, 0},
    {VAR_VRFY_LOCAL_XPORT, DEF_VRFY_LOCAL_XPORT, &var_vrfy_local_xport, 1, 0},
    {VAR_VRFY_VIRT_XPORT, DEF_VRFY_VIRT_XPORT, &var_vrfy_virt_xport, 1, 0},
    {VAR_VRFY_RELAY_XPORT, DEF_VRFY_RELAY_XPORT, &var_vrfy_relay_xport, 1, 0},
    {VAR_VRFY_DEF_XPORT, DEF_VRFY_DEF_XPORT, &var_vrfy_def_xport, 1, 0},
    {VAR_VRFY_RELAYHOST, DEF_VRFY_RELAYHOST, &var_vrfy_relayhost, 0, 0},
    {VAR_REM_RWR_DOMAIN, DEF_REM_RWR_DOMAIN, &var_remote_rwr_domain, 0, 0},
    {VAR_SND_RELAY_MAPS, DEF_SND_RELAY_MAPS, &var_snd_relay_maps, 0, 0},
    {VAR_NULL_RELAY_MAPS_KEY, DEF_NULL_RELAY_MAPS_KEY, &var_null_relay_maps_key, 1, 0},
    {VAR_VRFY_RELAY_MAPS, DEF_VRFY_RELAY_MAPS, &var_vrfy_relay_maps, 0, 0},
    {VAR_SND_DEF_XPORT_MAPS, DEF_SND_DEF_XPORT_MAPS, &var_snd_def_xp_maps, 0, 0},
    {VAR_NULL_DEF_XPORT_MAPS_KEY, DEF_NULL_DEF_XPORT_MAPS_KEY, &var_null_def_xport_maps_key, 1, 0},
    {VAR_VRFY_SND_DEF_XPORT_MAPS, DEF_VRFY_SND_DEF_XPORT_MAPS, &var_vrfy_snd_def_xp_maps, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// These rows have no limits, just a name, a default and an int target. The row with a null name
// marks the end, so anything placed after it would not be read.
const CONFIG_BOOL_TABLE rewrited_bool_table[] = {
    {VAR_SWAP_BANGPATH, DEF_SWAP_BANGPATH, &var_swap_bangpath},
    {VAR_APP_DOT_MYDOMAIN, DEF_APP_DOT_MYDOMAIN, &var_append_dot_mydomain},
    {VAR_APP_AT_MYORIGIN, DEF_APP_AT_MYORIGIN, &var_append_at_myorigin},
    {VAR_PERCENT_HACK, DEF_PERCENT_HACK, &var_percent_hack},
    {VAR_RESOLVE_DEQUOTED, DEF_RESOLVE_DEQUOTED, &var_resolve_dequoted},
    {VAR_SHOW_UNK_RCPT_TABLE, DEF_SHOW_UNK_RCPT_TABLE, &var_show_unk_rcpt_table},
    {VAR_RESOLVE_NULLDOM, DEF_RESOLVE_NULLDOM, &var_resolve_nulldom},
    {VAR_RESOLVE_NUM_DOM, DEF_RESOLVE_NUM_DOM, &var_resolve_num_dom},
    {VAR_ALLOW_MIN_USER, DEF_ALLOW_MIN_USER, &var_allow_min_user},
    {nullptr, 0, nullptr},
};
