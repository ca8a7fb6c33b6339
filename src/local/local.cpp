// local - the local delivery agent: reads one delivery request from the
// queue manager and delivers each recipient to an alias, a forward file,
// a mailbox command, a maildir or a mailbox file.
#include "local.h"

#include "dict.h"
#include "file_limit.h"
#include "flush_clnt.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "maps.h"
#include "mbox_conf.h"
#include "msg.h"
#include "name_mask.h"
#include "set_eugid.h"

#include <cstdlib>

namespace {

char *var_alias_maps;
char *var_allow_commands;
char *var_allow_files;
char *var_deliver_hdr;
char *var_prop_extension;
char *var_mailbox_lock;
int var_sun_mailtool;

constexpr const char *default_filter =
    "1234567890!@%-_=+:,./abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr NAME_MASK exp_type_mask[] = {
    {"alias", EXPAND_TYPE_ALIAS}, {"forward", EXPAND_TYPE_FWD}, {"include", EXPAND_TYPE_INCL}, {}};
constexpr NAME_MASK deliver_hdr_mask[] = {
    {"command", DELIVER_HDR_CMD}, {"file", DELIVER_HDR_FILE}, {"forward", DELIVER_HDR_FWD}, {}};
constexpr NAME_MASK ext_prop_mask[] = {{"canonical", 1},
                                       {"virtual", 2},
                                       {"alias", 4},
                                       {"forward", 8},
                                       {"include", 16},
                                       {"generic", 32},
                                       {}};

int parse_mask(const char *name, const NAME_MASK *table, const char *value) {
    return name_mask_delim_opt(name, table, value, NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
}

void local_service(VSTREAM *stream, char *service, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    DELIVER_REQUEST *request = deliver_request_read(stream);
    if (request != nullptr) {
        int status = local_deliver(request, service);
        deliver_request_done(stream, request, status);
    }
}

void pre_accept(char *, char **) {
    if (const char *table = dict_changed_name()) {
        msg_info("table %s has changed -- restarting", table);
        exit(0);
    }
}

void pre_init(char *, char **) {
    // A mailbox limit of 0 means no limit.
    if (var_mailbox_limit != 0) {
        if (var_mailbox_limit < var_message_limit || var_message_limit == 0)
            msg_fatal("main.cf configuration error: %s is smaller than %s", "mailbox_size_limit",
                      "message_size_limit");
        set_file_limit(var_mailbox_limit);
    }
    alias_maps = maps_create("aliases", var_alias_maps,
                             DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX | DICT_FLAG_NO_REGSUB |
                                 DICT_FLAG_NO_PROXY | DICT_FLAG_NO_UNAUTH);
    flush_init();
}

void post_init(char *, char **) {
    set_eugid(var_owner_uid, var_owner_gid);
    local_cmd_deliver_mask =
        parse_mask("allow_mail_to_commands", exp_type_mask, var_allow_commands);
    local_file_deliver_mask = parse_mask("allow_mail_to_files", exp_type_mask, var_allow_files);
    local_deliver_hdr_mask =
        parse_mask("prepend_delivered_header", deliver_hdr_mask, var_deliver_hdr);
    local_ext_prop_mask =
        parse_mask("propagate_unmatched_extensions", ext_prop_mask, var_prop_extension);
    local_mbox_lock_mask = mbox_lock_mask(var_mailbox_lock);
    if (var_sun_mailtool) {
        msg_warn("%s: deprecated parameter, use \"%s = dotlock\" instead",
                 "sun_mailtool_compatibility", "mailbox_delivery_lock");
        local_mbox_lock_mask &= MBOX_STYLE_DOTLOCK;
    }
    if (local_mbox_lock_mask == 0)
        msg_fatal("parameter %s specifies no applicable mailbox locking method",
                  "mailbox_delivery_lock");
}

const CONFIG_INT_TABLE int_table[] = {
    {.name = "duplicate_filter_limit",
     .defval = 1000,
     .target = &var_dup_filter_limit,
     .min = 0,
     .max = 0},
    {},
};

const CONFIG_LONG_TABLE long_table[] = {
    {.name = "mailbox_size_limit",
     .defval = 51200000,
     .target = &var_mailbox_limit,
     .min = 0,
     .max = 0},
    {},
};

const CONFIG_TIME_TABLE time_table[] = {
    {.name = "command_time_limit",
     .defval = "1000s",
     .target = &var_command_maxtime,
     .min = 1,
     .max = 0},
    {},
};

const CONFIG_STR_TABLE str_table[] = {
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
     .defval = default_filter,
     .target = &var_cmd_exp_filter,
     .min = 1,
     .max = 0},
    {.name = "forward_expansion_filter",
     .defval = default_filter,
     .target = &var_fwd_exp_filter,
     .min = 1,
     .max = 0},
    {.name = "execution_directory_expansion_filter",
     .defval = default_filter,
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

const CONFIG_RAW_TABLE raw_table[] = {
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

const CONFIG_BOOL_TABLE bool_table[] = {
    {.name = "biff", .defval = 1, .target = &var_biff},
    {.name = "expand_owner_alias", .defval = 0, .target = &var_expand_owner},
    {.name = "require_home_directory", .defval = 0, .target = &var_require_home},
    {.name = "sun_mailtool_compatibility", .defval = 0, .target = &var_sun_mailtool},
    {.name = "frozen_delivered_to", .defval = 1, .target = &var_frozen_delivered},
    {.name = "reset_owner_alias", .defval = 0, .target = &var_reset_owner},
    {.name = "strict_mailbox_ownership", .defval = 1, .target = &var_strict_mbox_owner},
    {},
};

} // namespace

int main(int argc, char **argv) {
    single_server_main(argc, argv, local_service, CA_MAIL_SERVER_INT_TABLE(int_table),
                       CA_MAIL_SERVER_LONG_TABLE(long_table), CA_MAIL_SERVER_STR_TABLE(str_table),
                       CA_MAIL_SERVER_RAW_TABLE(raw_table), CA_MAIL_SERVER_BOOL_TABLE(bool_table),
                       CA_MAIL_SERVER_TIME_TABLE(time_table), CA_MAIL_SERVER_PRE_INIT(pre_init),
                       CA_MAIL_SERVER_POST_INIT(post_init), CA_MAIL_SERVER_PRE_ACCEPT(pre_accept),
                       CA_MAIL_SERVER_PRIVILEGED, CA_MAIL_SERVER_END);
}
