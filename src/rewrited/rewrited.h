// rewrited.h - what the parts of the rewriting service share: its
// parameters, the rewriting and resolver contexts, and the request
// handlers.
#pragma once

#include "tok822.h"
#include "vstream.h"

struct MAPS;
struct TRANSPORT_INFO;

// The service's parameters (rewrited.cpp).
extern char *var_transport_maps;
extern char *var_local_transport;
extern char *var_virt_transport;
extern char *var_relay_transport;
extern char *var_def_transport;
extern char *var_virt_alias_maps;
extern char *var_virt_alias_doms;
extern char *var_virt_mailbox_maps;
extern char *var_virt_mailbox_doms;
extern char *var_relocated_maps;
extern char *var_empty_addr;
extern char *var_vrfy_xport_maps;
extern char *var_vrfy_local_xport;
extern char *var_vrfy_virt_xport;
extern char *var_vrfy_relay_xport;
extern char *var_vrfy_def_xport;
extern char *var_vrfy_relayhost;
extern char *var_remote_rwr_domain;
extern char *var_snd_relay_maps;
extern char *var_null_relay_maps_key;
extern char *var_vrfy_relay_maps;
extern char *var_snd_def_xp_maps;
extern char *var_null_def_xport_maps_key;
extern char *var_vrfy_snd_def_xp_maps;
extern int var_swap_bangpath;
extern int var_append_dot_mydomain;
extern int var_append_at_myorigin;
extern int var_percent_hack;
extern int var_resolve_dequoted;
extern int var_show_unk_rcpt_table;
extern int var_resolve_nulldom;
extern int var_resolve_num_dom;
extern int var_allow_min_user;

// How to complete an address: each value is read through its pointer, so
// the contexts see the parameters as the skeleton has set them.
struct RWR_CONTEXT {
    const char *origin_name; // parameter names, for messages
    char **origin;           // domain appended to a bare user name
    const char *domain_name;
    char **domain; // domain appended to a dotless host name
};

extern RWR_CONTEXT local_context;
extern RWR_CONTEXT remote_context;

// Where a class of address goes: one instance for ordinary requests, one
// for address-verification probes.
struct RES_CONTEXT {
    const char *local_transport_name;
    char **local_transport;
    const char *virt_transport_name;
    char **virt_transport;
    const char *relay_transport_name;
    char **relay_transport;
    const char *def_transport_name;
    char **def_transport;
    const char *snd_def_xp_maps_name;
    char **snd_def_xp_maps;
    MAPS *snd_def_xp_info; // null when the parameter is empty
    const char *relayhost_name;
    char **relayhost;
    const char *snd_relay_maps_name;
    char **snd_relay_maps;
    MAPS *snd_relay_info;
    const char *transport_maps_name;
    char **transport_maps;
    TRANSPORT_INFO *transport_info; // null when the parameter is empty
};

extern RES_CONTEXT resolve_regular;
extern RES_CONTEXT resolve_verify;

// ---- Rewriting (rewrite.cpp) ----

void rewrite_init(void);
// One "rewrite" request after "request": 0, or -1 to disconnect.
int rewrite_proto(VSTREAM *stream);
// Rewrites the address container tree in place.
void rewrite_tree(RWR_CONTEXT *context, TOK822 *tree);

// ---- Resolving (resolve.cpp) ----

void resolve_init(void);
// One "resolve" or "verify" request after "request": 0, or -1.
int resolve_proto(RES_CONTEXT *context, VSTREAM *stream);
