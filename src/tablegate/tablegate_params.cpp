// tablegate_params.cpp - the parameters tablegate reads, their defaults and limits.
#include "tablegate_params.h"

#include "attr.h"
#include "dict.h"
#include "dict_proxy.h"
#include "htable.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "mail_server.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

// Apart from var_proxy_read_maps and var_proxy_write_maps, which build_approved splits, tablegate
// does not use these values itself. They are targets that the table below needs.
char *var_alias_maps_ro;
char *var_canonical_maps_ro;
char *var_local_rcpt_maps_ro;
char *var_proxy_read_maps;
char *var_proxy_write_maps;
char *var_rcpt_canon_maps_ro;
char *var_relay_domains_ro;
char *var_relay_rcpt_maps_ro;
char *var_relocated_maps_ro;
char *var_screend_cache_map_ro;
char *var_send_canon_maps_ro;
char *var_transport_maps_ro;
char *var_verify_map_ro;
char *var_virt_alias_doms_ro;
char *var_virt_alias_maps_ro;
char *var_virt_mailbox_doms_ro;
char *var_virt_mailbox_maps_ro;

// Listing a parameter here gives it a value even when main.cf does not set it, so that a $name in
// another value can expand. With the defaults, local_recipient_maps becomes
// "proxy:unix:passwd.byname dbm:/etc/mail/aliases, nis:mail.aliases"; were an approval list to
// include it, build_approved would take only unix:passwd.byname, the one word with the proxy
// prefix. The two zeros set no length limits, and the null row ends the table.
const CONFIG_STR_TABLE tablegate_str_table[] = {
    {"alias_maps", "dbm:/etc/mail/aliases, nis:mail.aliases", &var_alias_maps_ro, 0, 0},
    {"local_recipient_maps", "proxy:unix:passwd.byname $alias_maps", &var_local_rcpt_maps_ro, 0, 0},
    {"virtual_alias_maps", "$virtual_maps", &var_virt_alias_maps_ro, 0, 0},
    {"virtual_alias_domains", "$virtual_alias_maps", &var_virt_alias_doms_ro, 0, 0},
    {"virtual_mailbox_maps", "", &var_virt_mailbox_maps_ro, 0, 0},
    {"virtual_mailbox_domains", "$virtual_mailbox_maps", &var_virt_mailbox_doms_ro, 0, 0},
    {"relay_recipient_maps", "", &var_relay_rcpt_maps_ro, 0, 0},
    {"relay_domains", "$mydestination", &var_relay_domains_ro, 0, 0},
    {"canonical_maps", "", &var_canonical_maps_ro, 0, 0},
    {"sender_canonical_maps", "", &var_send_canon_maps_ro, 0, 0},
    {"recipient_canonical_maps", "", &var_rcpt_canon_maps_ro, 0, 0},
    {"relocated_maps", "", &var_relocated_maps_ro, 0, 0},
    {"transport_maps", "", &var_transport_maps_ro, 0, 0},
    {"address_verify_map", "btree:$data_directory/verify_cache", &var_verify_map_ro, 0, 0},
    {"screend_cache_map", "btree:$data_directory/screend_cache", &var_screend_cache_map_ro, 0, 0},
    {VAR_PROXY_READ_MAPS, DEF_PROXY_READ_MAPS, &var_proxy_read_maps, 0, 0},
    {VAR_PROXY_WRITE_MAPS, DEF_PROXY_WRITE_MAPS, &var_proxy_write_maps, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};
