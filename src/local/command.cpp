// command.cpp - delivery to a command, with an environment whose values
// are filtered, in the configured working directory.
#include "argv.h"
#include "local.h"
#include "mac_parse.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "msg.h"
#include "pipe_command.h"
#include "scoped.h"
#include "vstream.h"

#include <cstring>
#include <string>

namespace {

// Every character outside the filter becomes "_".
std::string filtered(const char *value) {
    std::string out(value);
    // The length stays the same: if the filter lacks ";", the value "a;b" becomes "a_b".
    for (char &c : out)
        if (!strchr(var_cmd_exp_filter, c))
            c = '_';
    return out;
}

// A null value leaves the variable out. An empty one is still set, unless need_text asks for
// content: an empty sender gives an empty SENDER, while an empty sasl_username gives no
// SASL_USERNAME.
void add_env(ARGV *env, const char *name, const char *value, bool need_text) {
    if (value == nullptr || (need_text && *value == 0))
        return;
    argv_add(env, name, filtered(value).c_str(), nullptr);
}

// Builds name and value pairs in a new list that the caller must free; each value passes through
// the filter in add_env.
ARGV *command_environment(LOCAL_STATE &state, const USER_ATTR &usr) {
    DELIVER_ATTR &attr = state.msg_attr;
    DELIVER_REQUEST *rq = state.request;
    ARGV *env = argv_alloc(1);
    add_env(env, "HOME", usr.home, false);
    add_env(env, "LOGNAME", attr.user, false);
    add_env(env, "USER", attr.user, false);
    add_env(env, "SENDER", attr.sender, false);
    add_env(env, "RECIPIENT", attr.rcpt.address, false);
    add_env(env, "LOCAL", attr.local, false);
    add_env(env, "SHELL", usr.shell, false);
    add_env(env, "DOMAIN", attr.domain, false);
    add_env(env, "EXTENSION", attr.extension, false);
    add_env(env, "ORIGINAL_RECIPIENT", attr.rcpt.orig_addr, true);
    add_env(env, "CLIENT_HOSTNAME", rq->client_name, true);
    add_env(env, "CLIENT_ADDRESS", rq->client_addr, true);
    add_env(env, "CLIENT_HELO", rq->client_helo, true);
    add_env(env, "CLIENT_PROTOCOL", rq->client_proto, true);
    add_env(env, "SASL_METHOD", rq->sasl_method, true);
    add_env(env, "SASL_SENDER", rq->sasl_sender, true);
    add_env(env, "SASL_USERNAME", rq->sasl_username, true);
    // Puts the closing null on the array, which is handed on without a length.
    argv_terminate(env);
    return env;
}

} // namespace

// Runs the command once with the message as input. Duplicates and address checks leave early; then
// the ids, environment and working directory are settled, the queue file is positioned, and the
// outcome of pipe_command becomes a delivery report. The arguments are copies, so the changed ids
// stay within this call.
int deliver_command(LOCAL_STATE state, USER_ATTR usr_attr, const char *command) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    // User and uid are part of the key, so two users with the same command text each get their own
    // run.
    if (been_here(state.dup_filter, "command %s:%ld %s", attr.user, (long)usr_attr.uid, command))
        return 0;
    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "delivers to command: %s", command);
    // A uid of 0 is replaced by the default ids, both uid and gid; this has to come before the ids
    // are handed to pipe_command.
    if (usr_attr.uid == 0) {
        usr_attr.uid = var_default_uid;
        usr_attr.gid = var_default_gid;
    }
    argv_ptr env(command_environment(state, usr_attr));
    // Commas and white space both separate names, so "TZ, LANG" gives two entries.
    argv_ptr export_env(argv_split(var_export_environ, ", \t\r\n"));

    vstring_ptr cwd(vstring_alloc(100));
    // With the parameter empty nothing is expanded, cwd stays empty, and pipe_command gets a null
    // directory below. A parse failure defers the mail, so it can still be delivered once the
    // setting is mended.
    if (*var_exec_directory &&
        (local_expand(cwd.get(), var_exec_directory, &state, &usr_attr, var_exec_exp_filter) &
         MAC_PARSE_FAILED)) {
        msg_warn("bad parameter value syntax for %s: %s", "command_execution_directory",
                 var_exec_directory);
        dsb_simple(attr.why, "4.3.5", "mail system configuration error");
        return local_defer(&state);
    }
    // The same open queue file can serve several deliveries, so its position is set to the start
    // of the message each time.
    if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
        msg_fatal("%s: seek queue file %s: %m", attr.queue_id, VSTREAM_PATH(attr.fp));

    int flags = MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT;
    if (local_deliver_hdr_mask & DELIVER_HDR_CMD)
        flags |= MAIL_COPY_ADD_DELIVERED;
    int result = pipe_command(
        attr.fp, attr.why, CA_PIPE_CMD_UID(usr_attr.uid), CA_PIPE_CMD_GID(usr_attr.gid),
        CA_PIPE_CMD_COMMAND(command), CA_PIPE_CMD_FLAGS(flags), CA_PIPE_CMD_SENDER(attr.sender),
        CA_PIPE_CMD_ORIG_RCPT(attr.rcpt.orig_addr), CA_PIPE_CMD_DELIVERED(attr.delivered),
        CA_PIPE_CMD_TIME_LIMIT(var_command_maxtime), CA_PIPE_CMD_ENV(env->argv),
        CA_PIPE_CMD_EXPORT(export_env->argv),
        CA_PIPE_CMD_SHELL(*var_local_cmd_shell ? var_local_cmd_shell : nullptr),
        CA_PIPE_CMD_CWD(VSTRING_LEN(cwd.get()) ? vstring_str(cwd.get()) : nullptr),
        CA_PIPE_CMD_END);
    // Comes before the result is examined, so that each branch below reports under the agent's own
    // ids.
    local_restore_ids();
    switch (result) {
    case PIPE_RESULT_DELIVERED:
        return local_sent(&state, "2.0.0", "delivered to command: %s", command);
    // Returned without a report of its own, unlike the other outcomes.
    case PIPE_RESULT_CORRUPT:
        return -1;
    // Failures are described by attr.why, which was passed to pipe_command for that purpose.
    default:
        return local_report_failure(&state);
    }
}
