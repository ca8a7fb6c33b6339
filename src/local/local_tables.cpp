// local_tables.cpp - the parameter tables local reads, their defaults and limits.
#include "local_tables.h"

#include "dict.h"
#include "file_limit.h"
#include "flush_clnt.h"
#include "local.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "maps.h"
#include "mbox_conf.h"
#include "msg.h"
#include "name_mask.h"
#include "set_eugid.h"

// Binds configuration names to global variables, with a default and, except for booleans, bounds,
// in one table per kind of value. Start-up code walks a table and stores through each target
// pointer, so the kind of table must match the type of the variable. The empty entry at the end of
// each table stops that walk and has to stay last. The lists kept in the variables defined here
// are plain text at this point; nothing in this code parses them.
char *var_alias_maps;
char *var_allow_commands;
char *var_allow_files;
char *var_deliver_hdr;
char *var_mailbox_lock;
char *var_prop_extension;
int var_sun_mailtool;

// A max of 0 means no upper limit, not a ceiling of zero: the default of 1000 would already lie
// above it.
const CONFIG_INT_TABLE local_int_table[] = {
    {.name = "duplicate_filter_limit",
     .defval = 1000,
     .target = &var_dup_filter_limit,
     .min = 0,
     .max = 0},
    {},
};

// The target is a long, so this limit cannot move to the int table, which stores through int
// pointers.
const CONFIG_LONG_TABLE local_long_table[] = {
    {.name = "mailbox_size_limit",
     .defval = 51200000,
     .target = &var_mailbox_limit,
     .min = 0,
     .max = 0},
    {},
};

// The default is text with a unit, 1000s, while min is a bare number. With min at 1, a limit of
// zero is refused rather than taken as unlimited.
const CONFIG_TIME_TABLE local_time_table[] = {
    {.name = "command_time_limit",
     .defval = "1000s",
     .target = &var_command_maxtime,
     .min = 1,
     .max = 0},
    {},
};

// For strings the bounds apply to the length. The entries with an empty default have min 0,
// because empty is how the feature is left unset; the expansion filters and the mailbox lock have
// min 1, so an empty setting is refused at start-up.
const CONFIG_STR_TABLE local_str_table[] = {
    {.name = "alias_maps",
     .defval = "dbm:/etc/mail/aliases, nis:mail.aliases",
     .target = &var_alias_maps,
     .min = 0,
     .max = 0},
    {.name = "home_mailbox", .defval = "", .target = &var_home_mailbox, .min = 0, .max = 0},
    {.name = "allow_mail_to_commands",
     .defval = "alias, forward",
     .target = &var_allow_commands,
     .min = 0,
     .max = 0},
    {.name = "allow_mail_to_files",
     .defval = "alias, forward",
     .target = &var_allow_files,
     .min = 0,
     .max = 0},
    {.name = "local_command_shell",
     .defval = "",
     .target = &var_local_cmd_shell,
     .min = 0,
     .max = 0},
    {.name = "mail_spool_directory",
     .defval = "/var/mail",
     .target = &var_mail_spool_dir,
     .min = 0,
     .max = 0},
    {.name = "mailbox_transport",
     .defval = "",
     .target = &var_mailbox_transport,
     .min = 0,
     .max = 0},
    {.name = "mailbox_transport_maps",
     .defval = "",
     .target = &var_mbox_transp_maps,
     .min = 0,
     .max = 0},
    {.name = "fallback_transport",
     .defval = "",
     .target = &var_fallback_transport,
     .min = 0,
     .max = 0},
    {.name = "fallback_transport_maps",
     .defval = "",
     .target = &var_fbck_transp_maps,
     .min = 0,
     .max = 0},
    {.name = "command_expansion_filter",
     .defval = DEF_LOCAL_EXP_FILTER,
     .target = &var_cmd_exp_filter,
     .min = 1,
     .max = 0},
    {.name = "forward_expansion_filter",
     .defval = DEF_LOCAL_EXP_FILTER,
     .target = &var_fwd_exp_filter,
     .min = 1,
     .max = 0},
    {.name = "execution_directory_expansion_filter",
     .defval = DEF_LOCAL_EXP_FILTER,
     .target = &var_exec_exp_filter,
     .min = 1,
     .max = 0},
    {.name = "propagate_unmatched_extensions",
     .defval = "canonical, virtual",
     .target = &var_prop_extension,
     .min = 0,
     .max = 0},
    {.name = "prepend_delivered_header",
     .defval = "command, file, forward",
     .target = &var_deliver_hdr,
     .min = 0,
     .max = 0},
    {.name = "mailbox_delivery_lock",
     .defval = "fcntl, dotlock",
     .target = &var_mailbox_lock,
     .min = 1,
     .max = 0},
    {.name = "mailbox_command_maps",
     .defval = "",
     .target = &var_mbox_cmd_maps,
     .min = 0,
     .max = 0},
    {},
};

// Raw values are stored without expanding $name at start-up. The default of forward_path needs
// this: $home and ${extension} depend on the recipient and have no value until a delivery is under
// way. Moved to the string table, they would be expanded too early.
const CONFIG_RAW_TABLE local_raw_table[] = {
    {.name = "command_execution_directory",
     .defval = "",
     .target = &var_exec_directory,
     .min = 0,
     .max = 0},
    {.name = "forward_path",
     .defval = "$home/.forward${recipient_delimiter}${extension}, $home/.forward",
     .target = &var_forward_path,
     .min = 0,
     .max = 0},
    {.name = "mailbox_command", .defval = "", .target = &var_mailbox_command, .min = 0, .max = 0},
    {.name = "luser_relay", .defval = "", .target = &var_luser_relay, .min = 0, .max = 0},
    {},
};

// The targets are int, not bool, and hold 0 or 1; there are no bounds to give.
const CONFIG_BOOL_TABLE local_bool_table[] = {
    {.name = "biff", .defval = 1, .target = &var_biff},
    {.name = "expand_owner_alias", .defval = 0, .target = &var_expand_owner},
    {.name = "require_home_directory", .defval = 0, .target = &var_require_home},
    {.name = "sun_mailtool_compatibility", .defval = 0, .target = &var_sun_mailtool},
    {.name = "frozen_delivered_to", .defval = 1, .target = &var_frozen_delivered},
    {.name = "reset_owner_alias", .defval = 0, .target = &var_reset_owner},
    {.name = "strict_mailbox_ownership", .defval = 1, .target = &var_strict_mbox_owner},
    {},
};
