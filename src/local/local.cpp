// local - the local delivery agent: reads one delivery request from the
// queue manager and delivers each recipient to an alias, a forward file,
// a mailbox command, a maildir or a mailbox file.
#include "local.h"

#include "dict.h"
#include "file_limit.h"
#include "flush_clnt.h"
#include "local_tables.h"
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

// The empty last entry ends the table. The bits are the EXPAND_TYPE values that say where a member
// came from, so "alias, forward" yields 1 | 2 = 3 and leaves members of included lists out.
constexpr NAME_MASK exp_type_mask[] = {
    {"alias", EXPAND_TYPE_ALIAS}, {"forward", EXPAND_TYPE_FWD}, {"include", EXPAND_TYPE_INCL}, {}};
constexpr NAME_MASK deliver_hdr_mask[] = {
    {"command", DELIVER_HDR_CMD}, {"file", DELIVER_HDR_FILE}, {"forward", DELIVER_HDR_FWD}, {}};
// The numbers must stay equal to the LOCAL_EXT_PROP bits in local.h: alias 4, forward 8 and
// include 16. A setting of "alias, include" thus yields 20.
constexpr NAME_MASK ext_prop_mask[] = {{"canonical", 1},
                                       {"virtual", 2},
                                       {"alias", 4},
                                       {"forward", 8},
                                       {"include", 16},
                                       {"generic", 32},
                                       {}};

// NAME_MASK_FATAL ends the process on a name missing from the table, so a misspelt setting stops
// the agent at startup instead of being ignored.
int parse_mask(const char *name, const NAME_MASK *table, const char *value) {
    return name_mask_delim_opt(name, table, value, NAME_MASK_DEFAULT_DELIM, NAME_MASK_FATAL);
}

void local_service(VSTREAM *stream, char *service, char **argv) {
    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    DELIVER_REQUEST *request = deliver_request_read(stream);
    // Without a complete request there is no recipient to try and nothing to finish, so the
    // connection is simply dropped.
    if (request != nullptr) {
        int status = local_deliver(request, service);
        deliver_request_done(stream, request, status);
    }
}

// Checking before a connection is accepted lets a restart happen between requests, not in the
// middle of a delivery.
void pre_accept(char *, char **) {
    mail_server_restart_if_tables_changed();
}

void pre_init(char *, char **) {
    // A mailbox limit of 0 means no limit.
    if (var_mailbox_limit != 0) {
        // Zero means unlimited for the message size too, so a finite mailbox limit is then too
        // small by definition. Equal limits pass.
        if (var_mailbox_limit < var_message_limit || var_message_limit == 0)
            msg_fatal("main.cf configuration error: %s is smaller than %s", "mailbox_size_limit",
                      "message_size_limit");
        set_file_limit(var_mailbox_limit);
    }
    // Opened while the process still has its starting rights, since post_init() lowers the
    // effective ids. Results can name files and commands, which is why substitution from patterns
    // and proxied tables are refused.
    alias_maps = maps_create("aliases", var_alias_maps,
                             DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX | DICT_FLAG_NO_REGSUB |
                                 DICT_FLAG_NO_PROXY | DICT_FLAG_NO_UNAUTH);
    flush_init();
}

void post_init(char *, char **) {
    // The ids changed here are the effective ones, so the process can take up a recipient's rights
    // later.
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
        // This keeps at most the dotlock bit. With a lock setting of fcntl alone the mask becomes
        // 0, so the test for an empty mask has to come after it.
        local_mbox_lock_mask &= MBOX_STYLE_DOTLOCK;
    }
    if (local_mbox_lock_mask == 0)
        msg_fatal("parameter %s specifies no applicable mailbox locking method",
                  "mailbox_delivery_lock");
}

} // namespace

int main(int argc, char **argv) {
    single_server_main(
        argc, argv, local_service, CA_MAIL_SERVER_INT_TABLE(local_int_table),
        CA_MAIL_SERVER_LONG_TABLE(local_long_table), CA_MAIL_SERVER_STR_TABLE(local_str_table),
        CA_MAIL_SERVER_RAW_TABLE(local_raw_table), CA_MAIL_SERVER_BOOL_TABLE(local_bool_table),
        CA_MAIL_SERVER_TIME_TABLE(local_time_table), CA_MAIL_SERVER_PRE_INIT(pre_init),
        CA_MAIL_SERVER_POST_INIT(post_init), CA_MAIL_SERVER_PRE_ACCEPT(pre_accept),
        CA_MAIL_SERVER_PRIVILEGED, CA_MAIL_SERVER_END);
}
