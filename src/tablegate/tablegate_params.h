// tablegate_params.h - the parameters tablegate reads and the tables that fill them.
#pragma once

#include "mail_conf.h"

#define VAR_PROXY_READ_MAPS "proxy_read_maps"
// Adjacent string literals join into one string, so every piece but the last ends in a space.
// Without it two names would run together, as in $virtual_alias_domains$virtual_mailbox_maps.
#define DEF_PROXY_READ_MAPS                                                                        \
    "$local_recipient_maps $mydestination $virtual_alias_maps $virtual_alias_domains "             \
    "$virtual_mailbox_maps $virtual_mailbox_domains $relay_recipient_maps $relay_domains "         \
    "$canonical_maps $sender_canonical_maps $recipient_canonical_maps $relocated_maps "            \
    "$transport_maps $mynetworks $sender_bcc_maps $recipient_bcc_maps $smtp_generic_maps "         \
    "$lmtp_generic_maps $alias_maps"
#define VAR_PROXY_WRITE_MAPS "proxy_write_maps"
// This joins in the same way: the first piece ends in a space to keep $address_verify_map apart
// from $screend_cache_map.
#define DEF_PROXY_WRITE_MAPS                                                                       \
    "$smtp_sasl_auth_cache_name $lmtp_sasl_auth_cache_name $address_verify_map "                   \
    "$screend_cache_map"

// These are declarations only; each variable still needs one definition in a source file.
extern char *var_alias_maps_ro;
extern char *var_canonical_maps_ro;
extern char *var_local_rcpt_maps_ro;
extern char *var_proxy_read_maps;
extern char *var_proxy_write_maps;
extern char *var_rcpt_canon_maps_ro;
extern char *var_relay_domains_ro;
extern char *var_relay_rcpt_maps_ro;
extern char *var_relocated_maps_ro;
extern char *var_screend_cache_map_ro;
extern char *var_send_canon_maps_ro;
extern char *var_transport_maps_ro;
extern char *var_verify_map_ro;
extern char *var_virt_alias_doms_ro;
extern char *var_virt_alias_maps_ro;
extern char *var_virt_mailbox_doms_ro;
extern char *var_virt_mailbox_maps_ro;

// A const array has internal linkage in C++ unless declared extern, so the defining file must see
// this declaration too. The size is left open, so includers cannot apply sizeof to it.
extern const CONFIG_STR_TABLE tablegate_str_table[];
