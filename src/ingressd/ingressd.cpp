// ingressd - the SMTP server: start-up, the per-connection entry point and
// the session engine.
#include "ingressd.h"

#include "anvil_clnt.h"
#include "debug_peer.h"
#include "dict.h"
#include "ehlo_mask.h"
#include "escape.h"
#include "flush_clnt.h"
#include "inet_proto.h"
#include "ingressd_check.h"
#include "ingressd_expand.h"
#include "ingressd_hide.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "ingressd_proxy.h"
#include "ingressd_sasl_glue.h"
#include "ingressd_tables.h"
#include "iostuff.h"
#include "is_header.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "mail_server.h"
#include "maps.h"
#include "match_list.h"
#include "milter.h"
#include "msg.h"
#include "mymalloc.h"
#include "smtp_stream.h"
#include "stringops.h"
#include "tls_level.h"
#include "tls_params.h"
#include "vstream.h"
#include "vstring.h"
#include "watchdog.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

// Settings.
// Also defined by the engine-alone object of the unit tests and fuzz
// targets; the other settings live with their tables.
int var_ingressd_delay_reject;
char *var_ingressd_exp_filter;
char *var_stress;
int var_ingressd_sasl_enable;
char *var_ingressd_milters;
char *var_ingressd_proxy_filt;
int var_queue_minfree;

namespace {

// Module state.
MATCH_LIST *noop_commands;
MATCH_LIST *forbidden_commands;
MATCH_LIST *xclient_hosts;
MATCH_LIST *xforward_hosts;
MATCH_LIST *hogger_list;
// Stays null when no filter is configured; command_pass tests for that.
DICT *command_filter;
// Stays null when the client limits tested in post_jail_init are all zero, and anvil_counts then
// counts nobody.
ANVIL_CLNT *anvil_clnt;

// One SMTP command. A nonzero result of the action adds one to the session's error count, and
// flags is a sum of the bits defined below.
struct INGRESSD_CMD {
    const char *name;
    int (*action)(INGRESSD_STATE *, int, INGRESSD_TOKEN *);
    int flags;
};

#define INGRESSD_CMD_FLAG_LIMIT (1 << 0)   // counts toward the junk limit
#define INGRESSD_CMD_FLAG_PRE_TLS (1 << 1) // allowed before TLS
#define INGRESSD_CMD_FLAG_LAST (1 << 2)    // ends a pipelined group

// The numbers are sums of the flag bits: VRFY's 5 is 1 (junk limit) plus 4 (ends a group), and
// DATA's 4 only ends a group.
const INGRESSD_CMD ingressd_cmd_table[] = {
    {"HELO", helo_cmd, 7},         {"EHLO", ehlo_cmd, 7}, {"AUTH", ingressd_sasl_auth_cmd, 0},
    {"MAIL", mail_cmd, 0},         {"RCPT", rcpt_cmd, 0}, {"DATA", data_cmd, 4},
    {"RSET", rset_cmd, 1},         {"NOOP", noop_cmd, 7}, {"VRFY", vrfy_cmd, 5},
    {"ETRN", etrn_cmd, 1},         {"QUIT", quit_cmd, 2}, {"XCLIENT", xclient_cmd, 0},
    {"XFORWARD", xforward_cmd, 0},
};

const INGRESSD_CMD *find_command(const char *name) {
    for (const INGRESSD_CMD &cmd : ingressd_cmd_table)
        if (strcasecmp(cmd.name, name) == 0)
            return &cmd;
    return nullptr;
}

// The two match functions need two strings per search, name first and address second, which is how
// ingressd_match_client calls it.
MATCH_LIST *host_list(const char *patterns) {
    return match_list_init(MATCH_FLAG_ALL, patterns, 2, match_hostname, match_hostaddr);
}

MATCH_LIST *string_list(const char *patterns) {
    return match_list_init(MATCH_FLAG_ERROR_RETURN, patterns, 1, match_string);
}

// Whether anvil counts this client: 1 yes, 0 no, -1 when the exception
// list could not be searched.
int anvil_counts(INGRESSD_STATE *state) {
    // These cheap tests come before the list search, which may need table lookups and can fail.
    if (ingressd_stand_alone(state) || ingressd_xclient_allowed || anvil_clnt == nullptr)
        return 0;
    int exempt = ingressd_match_client(state, hogger_list);
    return exempt < 0 ? -1 : !exempt;
}

// An undecided answer (-1) counts as no here. connection_limits calls anvil_counts directly
// because it must tell the two apart.
bool anvil_applies(INGRESSD_STATE *state) {
    return anvil_counts(state) > 0;
}

// Waiting client bytes in escaped form, AUTH secrets hidden line by line.
void escape_waiting(INGRESSD_STATE *state, VSTRING *peek, const char *data, ssize_t len) {
    std::string_view rest(data, len);

    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        // Without a newline, as when the sample was cut short, the remainder is taken as the last
        // line.
        size_t take = eol == std::string_view::npos ? rest.size() : eol + 1;
        std::string_view line = rest.substr(0, take);
        size_t text_len = line.find_first_of("\r\n");
        std::string text(line.substr(0, text_len));
        // The hiding function gets the line without its ending. The ending is escaped separately
        // below, so the log still shows which line breaks the client sent.
        const char *safe = ingressd_chat_safe(state, text.c_str());
        VSTRING *part = vstring_alloc(100);

        escape(part, safe, (ssize_t)strlen(safe));
        vstring_strcat(peek, vstring_str(part));
        if (text_len != std::string_view::npos) {
            escape(part, line.data() + text_len, (ssize_t)(line.size() - text_len));
            vstring_strcat(peek, vstring_str(part));
        }
        vstring_free(part);
        rest.remove_prefix(take);
    }
}

// Input that the client sent before it saw our last reply.
bool input_waiting(INGRESSD_STATE *state, VSTRING *peek) {
    VSTREAM *fp = state->client;
    // Bytes already in the stream's buffer are gone from the socket and a peek there would miss
    // them, so the buffer is looked at first.
    ssize_t buffered = vstream_bufstat(fp, VSTREAM_BST_IN_PEND);

    VSTRING_RESET(peek);
    VSTRING_TERMINATE(peek);
    if (buffered > 0) {
        // At most 100 bytes are shown, the same as the size of the socket sample below.
        escape_waiting(state, peek, vstream_peek_data(fp), buffered > 100 ? 100 : buffered);
        return true;
    }
    char buf[100];
    int fd = vstream_fileno(fp);
    int flags = fcntl(fd, F_GETFL);
    ssize_t got = -1;
    // A client that waits its turn has sent nothing, and a blocking recv would hang on it. The old
    // flags are restored at once for the stream's normal reads, and MSG_PEEK leaves the bytes for
    // the next command.
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        got = recv(fd, buf, sizeof(buf), MSG_PEEK);
        (void)fcntl(fd, F_SETFL, flags);
    }
    if (got > 0) {
        escape_waiting(state, peek, buf, got);
        return true;
    }
    return false;
}

// Logs why the session broke off, if a reason was set. A connection lost at END-OF-MESSAGE is the
// one combination passed over; for message content the bytes received so far are given, including
// those still in the buffer.
void log_whatsup(INGRESSD_STATE *state) {
    if (state->reason == nullptr || state->where == nullptr)
        return;
    if (strcmp(state->where, "DATA content") == 0) {
        msg_info(
            "%s after %s (%lu bytes) from %s", state->reason, "DATA",
            (unsigned long)(state->act_size + vstream_bufstat(state->client, VSTREAM_BST_IN_PEND)),
            state->namaddr);
    } else if (strcmp(state->where, "END-OF-MESSAGE") != 0 ||
               strcmp(state->reason, "lost connection") != 0) {
        msg_info("%s after %s from %s", state->reason, state->where, state->namaddr);
    }
}

// Connection limits; true when the session may go on.
bool connection_limits(INGRESSD_STATE *state) {
    int count;
    int rate;

    // A failed exception list must not exempt everyone from the limits.
    switch (anvil_counts(state)) {
    case -1:
        // Jumps back to ingressd_proto, which answers 421 and ends the session.
        vstream_longjmp(state->client, INGRESSD_JMP_DATA);
    case 0:
        return true;
    }
    // If the anvil service gives no proper answer the client is let in, so trouble there does not
    // stop mail.
    if (anvil_clnt_connect(anvil_clnt, state->service, state->addr, &count, &rate) !=
        ANVIL_STATUS_OK)
        return true;
    state->conn_count = count;
    state->conn_rate = rate;
    // The limit itself is still allowed: with a limit of 50, a count of 50 passes and 51 is
    // refused. Zero switches a limit off.
    if (var_ingressd_cconn_limit > 0 && count > var_ingressd_cconn_limit) {
        state->error_mask |= MAIL_ERROR_POLICY;
        msg_warn("Connection concurrency limit exceeded: %d from %s for service %s", count,
                 state->namaddr, state->service);
    } else if (var_ingressd_crate_limit > 0 && rate > var_ingressd_crate_limit) {
        msg_warn("Connection rate limit exceeded: %d from %s for service %s", rate, state->namaddr,
                 state->service);
    } else {
        return true;
    }
    ingressd_chat_reply(state, "421 4.7.0 %s Error: too many connections from %s", var_myhostname,
                        state->addr);
    return false;
}

// Chooses the EHLO features to hide from this client: the table entry for its address if there is
// one, else the general setting. A failed lookup also falls back to the setting, but is kept in
// ingressd_ehlo_discard_error.
void ehlo_discard_mask(INGRESSD_STATE *state) {
    const char *words;

    ingressd_ehlo_discard_error = 0;
    if (ingressd_ehlo_discard_maps &&
        (words = maps_find(ingressd_ehlo_discard_maps, state->addr, 0)) != nullptr) {
        state->ehlo_discard_mask = ehlo_mask(words);
    } else {
        if (ingressd_ehlo_discard_maps)
            ingressd_ehlo_discard_error = ingressd_ehlo_discard_maps->error;
        state->ehlo_discard_mask = ehlo_mask(var_ingressd_ehlo_dis_words);
    }
}

// The greeting, or the refusal that takes its place.
void greet(INGRESSD_STATE *state) {
    char *err;

    if (!ingressd_stand_alone(state) && !var_ingressd_delay_reject &&
        (err = ingressd_check_client(state)) != nullptr) {
        state->error_mask |= MAIL_ERROR_POLICY;
        // The copy outlives this function because command_pass uses it to refuse later commands.
        // The session goes on, so the client can still send QUIT.
        state->access_denied = mystrdup(err);
        ingressd_chat_reply(state, "%s", state->access_denied);
        state->error_count++;
        return;
    }
    if (ingressd_milter_active(state)) {
        // Registered before the connect event, so that macro values can be worked out from this
        // session's state when the event needs them.
        milter_macro_callback(ingressd_milters, ingressd_milter_eval, state);
        const char *reply = milter_conn_event(
            ingressd_milters, state->name, state->addr,
            strcmp(state->port, "unknown") == 0 ? "0" : state->port, state->addr_family);
        // check_milter_reply may turn the reply into null, in which case the normal greeting
        // follows.
        if (reply != nullptr && (reply = check_milter_reply(state, reply)) != nullptr) {
            // A 5xx reply is replaced by a fixed 554 text and counted as an error, a 421 by a
            // fixed 421 text without counting. Other replies still lead to the 220 greeting.
            if (reply[0] == '5') {
                state->error_mask |= MAIL_ERROR_POLICY;
                ingressd_chat_reply(state, "554 %s ESMTP not accepting connections",
                                    var_myhostname);
                state->error_count++;
                return;
            }
            if (strncmp(reply, "421", 3) == 0) {
                state->error_mask |= MAIL_ERROR_POLICY;
                ingressd_chat_reply(state, "421 %s Service unavailable - try again later",
                                    var_myhostname);
                return;
            }
        }
    }
    ingressd_chat_reply(state, "220 %s", var_ingressd_banner);
}

// Applies the command filter to the line in state->buffer.
void filter_command(INGRESSD_STATE *state) {
    const char *line = vstring_str(state->buffer);
    const char *replacement;

    // The table may be remote: AUTH data stays in the process.
    if (ingressd_hide_secrets(line, 0) != line)
        return;
    // Leading blanks are left out of the lookup key, while a replacement takes the place of the
    // whole line.
    line += strspn(line, " \t");
    if ((replacement = command_filter->lookup(command_filter, line)) != nullptr) {
        msg_info("%s: replacing command \"%.100s\" with \"%.100s\"", state->namaddr,
                 ingressd_chat_safe(state, vstring_str(state->buffer)), replacement);
        vstring_strcpy(state->buffer, replacement);
    } else if (command_filter->error) {
        // printable changes its argument in place, so it works on a copy.
        char *shown = mystrdup(ingressd_chat_safe(state, line));
        msg_warn("%s:%s lookup error for \"%.100s\"", command_filter->type, command_filter->name,
                 printable(shown, '?'));
        myfree(shown);
        // An undecided lookup ends the session with 421 rather than running a command that the
        // filter might have changed.
        vstream_longjmp(state->client, INGRESSD_JMP_DATA);
    }
}

// Counts a junk-limited command; an error past the limit.
void count_junk(INGRESSD_STATE *state) {
    // The old count is compared: starting from zero with a limit of 100, the 102nd junk command is
    // the first to add an error, and each later one adds another.
    if (state->junk_cmds++ > var_ingressd_junk_cmd_limit)
        state->error_count++;
}

// One pass of the command loop; false ends the loop.
bool command_pass(INGRESSD_STATE *state, VSTRING *peek) {
    // The tests below form a chain in which each may answer the command itself and return. Their
    // order matters: configured no-op words come before the refusal of a denied client, and that
    // refusal comes before the milters and the command's own action.
    INGRESSD_TOKEN *argv;
    int argc;
    const INGRESSD_CMD *cmdp;

    if (state->flags & INGRESSD_FLAG_HANGUP)
        return false;
    // Tested before reading, so the command that reached the limit still got its own reply and the
    // 421 comes in the next pass.
    if (state->error_count >= var_ingressd_hard_erlim) {
        state->reason = "too many errors";
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "421 4.7.0 %s Error: too many errors", var_myhostname);
        return false;
    }
    // Each pass shows the watchdog that the process is alive; a long session of many commands
    // would otherwise look stuck.
    watchdog_pat();
    ingressd_chat_query(state);
    // Filtering precedes parsing, because the replacement is what gets split into tokens and
    // executed.
    if (command_filter)
        filter_command(state);
    if ((argc = ingressd_token(vstring_str(state->buffer), &argv)) == 0) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "500 5.5.2 Error: bad syntax");
        state->error_count++;
        return true;
    }
    // These words are acknowledged without being looked up as commands, so a real command listed
    // here does nothing. They count as junk.
    if (*var_ingressd_noop_cmds && match_list_match(noop_commands, argv[0].strval)) {
        ingressd_chat_reply(state, "250 2.0.0 Ok");
        count_junk(state);
        return true;
    }
    if ((cmdp = find_command(argv[0].strval)) == nullptr) {
        state->where = "UNKNOWN";
        // A first word that looks like a message header, such as "Subject:", suggests a client
        // that is not speaking SMTP, and the session ends without waiting for the error limit.
        if (is_header(argv[0].strval) ||
            (*var_ingressd_forbid_cmds && match_list_match(forbidden_commands, argv[0].strval))) {
            msg_warn("non-SMTP command from %s: %.100s", state->namaddr,
                     ingressd_chat_safe(state, vstring_str(state->buffer)));
            ingressd_chat_reply(state, "221 2.7.0 Error: I can break rules, too. Goodbye.");
            return false;
        }
    }
    if (state->access_denied && (cmdp == nullptr || strcmp(cmdp->name, "QUIT") != 0)) {
        // Skipping the first digit covers 421 and 521 alike: those replies are repeated as they
        // were. Others become a 503 and count as an error, so a persistent client reaches the hard
        // limit.
        if (strncmp(state->access_denied + 1, "21", 2) == 0) {
            ingressd_chat_reply(state, "%s", state->access_denied);
        } else {
            ingressd_chat_reply(state, "503 5.7.0 Error: access denied for %s", state->namaddr);
            state->error_count++;
        }
        return true;
    }
    if (cmdp == nullptr) {
        const char *reply = nullptr;
        // Milters see unknown commands too, and a reply of theirs replaces the standard 502.
        if (ingressd_milter_active(state) &&
            (reply = milter_unknown_event(ingressd_milters, argv[0].strval)) != nullptr)
            reply = check_milter_reply(state, reply);
        if (reply)
            ingressd_chat_reply(state, "%s", reply);
        else
            ingressd_chat_reply(state, "502 5.5.2 Error: command not recognized");
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        state->error_count++;
        return true;
    }
    // Set before the action runs, so that a time-out or lost connection during it is logged as
    // coming after this command.
    state->where = cmdp->name;
    // Waiting input is improper if the client did not choose ESMTP, or if this command has to end
    // a group: MAIL and RCPT may be sent together in ESMTP, but nothing may follow DATA before its
    // reply. The test runs before the action, which may itself read from the client. Once set, the
    // flag prevents further reports.
    if (!ingressd_stand_alone(state) && !(state->flags & INGRESSD_FLAG_ILL_PIPELINING) &&
        (strcasecmp(state->protocol, "ESMTP") != 0 || (cmdp->flags & INGRESSD_CMD_FLAG_LAST)) &&
        input_waiting(state, peek)) {
        msg_info("improper command pipelining after %s from %s: %s", cmdp->name, state->namaddr,
                 vstring_str(peek));
        state->flags |= INGRESSD_FLAG_ILL_PIPELINING;
    }
    if (cmdp->action(state, argc, argv) != 0)
        state->error_count++;
    if (cmdp->flags & INGRESSD_CMD_FLAG_LIMIT)
        count_junk(state);
    // QUIT is recognised by its function, whatever that function returned.
    return cmdp->action != quit_cmd;
}

// Replies during the handling of a time-out or a local data error are
// protected by a fresh jump point: a failure only ends the session.
void protected_reply(INGRESSD_STATE *state, const char *code, const char *text) {
    (void)vstream_setjmp(state->client, [&] {
        ingressd_chat_reply(state, "%s %s %s", code, var_myhostname, text);
        // Flushed inside the protected block, so that a write failure is caught here as well.
        smtp_flush(state->client);
    });
}

// Cleans up after each kind of ending. The log line is written before the resets, while the fields
// it reads are as the session left them. The anvil service is told of the disconnect under the
// same conditions that let the connection be counted.
void end_of_session(INGRESSD_STATE *state) {
    if (anvil_applies(state))
        (void)anvil_clnt_disconnect(anvil_clnt, state->service, state->addr);
    log_whatsup(state);
    helo_reset(state);
    chat_reset(state, 0);
    mail_reset(state);
    rcpt_reset(state);
    if (ingressd_milter_configured(state))
        milter_disc_event(ingressd_milters);
    ingressd_sasl_logout(state);
    ingressd_sasl_deactivate(state);
}

} // namespace

MATCH_LIST *ingressd_verp_clients;
// Decided per client by ingressd_xhosts_decide. A global will do because the process serves one
// client at a time.
bool ingressd_xclient_allowed;
bool ingressd_xforward_allowed;
bool ingressd_xclient_hosts_error;
bool ingressd_xforward_hosts_error;
MAPS *ingressd_ehlo_discard_maps;
int ingressd_ehlo_discard_error;

// Reports one event through the given anvil call and returns the client's rate only if it exceeds
// the limit, else 0. A limit of 0, a client that is not counted and a failed report all give 0 as
// well.
int ingressd_anvil_rate(INGRESSD_STATE *state, int limit,
                        int (*report)(ANVIL_CLNT *, const char *, const char *, int *)) {
    int rate;

    if (limit > 0 && anvil_applies(state) &&
        report(anvil_clnt, state->service, state->addr, &rate) == ANVIL_STATUS_OK && rate > limit)
        return rate;
    return 0;
}

int ingressd_match_client(INGRESSD_STATE *state, MATCH_LIST *list) {
    int found = match_list_match(list, state->name, state->addr);

    // The error matters only without a match; a pattern that matched settles the question.
    return (!found && list->error) ? -1 : found;
}

// Splits each three-way answer into an allowed flag and an error flag, which are never both set.
// Stand-alone sessions have no remote client to look up and get neither right.
void ingressd_xhosts_decide(INGRESSD_STATE *state) {
    int xclient = 0;
    int xforward = 0;

    if (!ingressd_stand_alone(state)) {
        xclient = ingressd_match_client(state, xclient_hosts);
        xforward = ingressd_match_client(state, xforward_hosts);
    }
    ingressd_xclient_allowed = xclient > 0;
    ingressd_xclient_hosts_error = xclient < 0;
    ingressd_xforward_allowed = xforward > 0;
    ingressd_xforward_hosts_error = xforward < 0;
}

// Used when a failed lookup leaves the answer open. It does not return: the jump makes
// ingressd_proto end the session with 421 instead of guessing.
void cant_announce_feature(INGRESSD_STATE *state, const char *feature) {
    msg_warn("don't know if EHLO feature %s should be announced to %s", feature, state->namaddr);
    vstream_longjmp(state->client, INGRESSD_JMP_DATA);
}

// The counterpart for commands, with the same jump out of the running action.
void cant_permit_command(INGRESSD_STATE *state, const char *command) {
    msg_warn("don't know if command %s should be allowed from %s", command, state->namaddr);
    vstream_longjmp(state->client, INGRESSD_JMP_DATA);
}

// Runs a whole session. Code called from the block below leaves it by jumping with a status, and
// the switch turns that status into a reason, a log line or a last reply. peek is allocated
// outside the block, so it can be freed after a jump too.
void ingressd_proto(INGRESSD_STATE *state) {
    VSTRING *peek = vstring_alloc(100);
    int status;

    smtp_stream_setup(state->client, var_ingressd_tmout, var_ingressd_rec_deadline);
    // A successful XCLIENT comes back here to run the session again for
    // the new client identity.
    do {
        status = vstream_setjmp(state->client, [&] {
            // A refused connection returns normally with status 0 and so still goes through
            // end_of_session.
            if (!connection_limits(state))
                return;
            ehlo_discard_mask(state);
            greet(state);
            // After a restart the SASL server may still exist, and it is not activated twice. If
            // AUTH is reserved for TLS sessions, nothing is activated here.
            if (var_ingressd_sasl_enable && state->sasl_server == nullptr &&
                !var_ingressd_tls_auth_only)
                ingressd_sasl_activate(state, "ingressd_sasl_security_options",
                                       var_ingressd_sasl_opts);
            while (command_pass(state, peek))
                /* void */;
        });
    } while (status == INGRESSD_JMP_RESTART);
    switch (status) {
    case 0:
        break;
    case INGRESSD_JMP_EOF:
        state->reason = "lost connection";
        break;
    case INGRESSD_JMP_TIME:
        state->reason = "timeout";
        // The reply may time out as well, so it needs its own jump point.
        protected_reply(state, "421 4.4.2", "Error: timeout exceeded");
        break;
    case INGRESSD_JMP_QUIET:
        break;
    case INGRESSD_JMP_DATA:
        // NOQUEUE stands in when the failure came before a queue file existed.
        msg_info("%s: reject: %s from %s: 421 4.3.0 %s Server local data error",
                 state->queue_id ? state->queue_id : "NOQUEUE", state->where, state->namaddr,
                 var_myhostname);
        state->error_mask |= MAIL_ERROR_DATA;
        protected_reply(state, "421 4.3.0", "Server local data error");
        break;
    default:
        msg_panic("ingressd_proto: unknown error reading from %s", state->namaddr);
    }
    vstring_free(peek);
    end_of_session(state);
}

namespace {

// Handles one accepted connection from start to end. The state lives on this stack frame, so
// ingressd_state_reset must run before returning to release what the session attached to it.
void ingressd_service(VSTREAM *stream, char *service, char **argv) {
    INGRESSD_STATE state;

    if (argv[0])
        msg_fatal("unexpected command-line argument: %s", argv[0]);
    // An ordinary user running the server on standard input skips this check and can work with the
    // network protocols disabled.
    if (stream != VSTREAM_IN || getuid() == var_owner_uid) {
        if (inet_proto_info() == nullptr)
            inet_proto_init("ingressd_service", "all");
        if (inet_proto_info()->ai_family_list[0] == 0)
            msg_fatal("all network protocols are disabled (%s = %s)", "inet_protocols",
                      var_inet_protocols);
    }
    ingressd_state_init(&state, stream, service);
    msg_info("connect from %s", state.namaddr);
    // A stand-alone session has no network connection to protect, and a TLS requirement would only
    // block it.
    if (ingressd_stand_alone(&state))
        var_ingressd_use_tls = var_ingressd_enforce_tls = var_ingressd_tls_auth_only = 0;
    // Must precede ingressd_proto, because anvil_counts reads the XCLIENT decision when the
    // connection limits are tested.
    ingressd_xhosts_decide(&state);
    debug_peer_check(state.name, state.addr);
    ingressd_proto(&state);
    msg_info("disconnect from %s", state.namaddr);
    ingressd_state_reset(&state);
    // Undoes what debug_peer_check may have changed for this client, before the process takes the
    // next one.
    debug_peer_restore();
}

// True for root and for the mail system's owner, as opposed to a user who runs the server by hand.
bool privileged() {
    return getuid() == 0 || getuid() == var_owner_uid;
}

// Reduces wrapper mode, the TLS level and the older on/off settings to three flags. Wrapper mode
// wins over the level, and a level wins over the older settings: "may" gives use without
// enforcement, while "encrypt" sets use, enforcement and AUTH only under TLS.
void select_tls() {
    int required = 0;

    if (var_ingressd_tls_wrappermode) {
        required = 1;
    } else if (*var_ingressd_tls_level) {
        switch (tls_level_lookup(var_ingressd_tls_level)) {
        case TLS_LEV_NONE:
            var_ingressd_use_tls = 0;
            break;
        case TLS_LEV_MAY:
            var_ingressd_use_tls = 1;
            break;
        case TLS_LEV_FPRINT:
        case TLS_LEV_VERIFY:
        case TLS_LEV_SECURE:
            msg_warn("%s: unsupported TLS level \"%s\", using \"encrypt\"",
                     "ingressd_tls_security_level", var_ingressd_tls_level);
            [[fallthrough]];
        case TLS_LEV_ENCRYPT:
            var_ingressd_use_tls = required = 1;
            break;
        default:
            msg_fatal("Invalid TLS level \"%s\"", var_ingressd_tls_level);
        }
    } else {
        required = var_ingressd_enforce_tls;
    }
    var_ingressd_enforce_tls = required;
    // Required TLS implies both of the others, whichever branch asked for it.
    if (required)
        var_ingressd_tls_auth_only = var_ingressd_use_tls = 1;
    if (privileged() && var_ingressd_use_tls)
        msg_warn("TLS has been selected, but TLS support is not compiled in");
}

// Opens lists and tables once per process, before privileges and file access are given up; tables
// opened here stay usable afterwards.
void pre_jail_init(char *, char **) {
    noop_commands = string_list(var_ingressd_noop_cmds);
    forbidden_commands = string_list(var_ingressd_forbid_cmds);
    ingressd_verp_clients = host_list(var_ingressd_verp_clients);
    xclient_hosts = host_list(var_ingressd_xclient_hosts);
    xforward_hosts = host_list(var_ingressd_xforward_hosts);
    hogger_list = host_list(var_ingressd_hoggers);
    // These set-ups are left out when an ordinary user runs the server.
    if (privileged()) {
        ingressd_check_init();
        ingressd_expand_init();
        debug_peer_init();
    }
    if (var_ingressd_sasl_enable)
        ingressd_sasl_initialize();
    if (*var_ingressd_cmd_filter)
        command_filter =
            dict_open(var_ingressd_cmd_filter, O_RDONLY, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
    select_tls();
    flush_init();
    if (*var_ingressd_ehlo_dis_maps)
        ingressd_ehlo_discard_maps = maps_create("ingressd_discard_ehlo_keyword_address_maps",
                                                 var_ingressd_ehlo_dis_maps, DICT_FLAG_LOCK);
}

// Work that needs no special access. The anvil client is made only if at least one limit is set,
// which saves a needless connection otherwise.
void post_jail_init(char *, char **) {
    if (!ingressd_milter_init())
        ingressd_check_no_milters();
    if (*var_ingressd_proxy_filt)
        ingressd_proxy_flags =
            ingressd_proxy_parse_opts("ingressd_proxy_options", var_ingressd_proxy_opts);
    // Dividing avoids the overflow that multiplying the limit could cause. With a message limit of
    // 10000000, a minimum below 15000000 brings the warning.
    if (var_queue_minfree > 0 && var_message_limit > 0 &&
        var_queue_minfree / 1.5 < var_message_limit)
        msg_warn("%s(%lu) should be at least 1.5*%s(%lu)", "queue_minfree",
                 (unsigned long)var_queue_minfree, "message_size_limit",
                 (unsigned long)var_message_limit);
    if (var_ingressd_cconn_limit || var_ingressd_crate_limit || var_ingressd_cmail_limit ||
        var_ingressd_crcpt_limit || var_ingressd_cntls_limit)
        anvil_clnt = anvil_clnt_create();
}

// Runs between clients, so changed tables lead to a restart before a new session and not in the
// middle of one.
void pre_accept(char *, char **) {
    mail_server_restart_if_tables_changed();
}

} // namespace

// Hands the parameter tables, grouped by type, and the hooks to the single-client server skeleton.
// pre_jail_init and post_jail_init run once at start-up in that order, then pre_accept and
// ingressd_service take turns for each connection.
int main(int argc, char **argv) {
    single_server_main(
        argc, argv, ingressd_service, CA_MAIL_SERVER_INT_TABLE(ingressd_int_table),
        CA_MAIL_SERVER_NINT_TABLE(ingressd_nint_table),
        CA_MAIL_SERVER_STR_TABLE(ingressd_str_table), CA_MAIL_SERVER_RAW_TABLE(ingressd_raw_table),
        CA_MAIL_SERVER_BOOL_TABLE(ingressd_bool_table),
        CA_MAIL_SERVER_NBOOL_TABLE(ingressd_nbool_table),
        CA_MAIL_SERVER_TIME_TABLE(ingressd_time_table), CA_MAIL_SERVER_TLS_SERVER_TABLES,
        CA_MAIL_SERVER_TLS_LIBRARY_TABLES, CA_MAIL_SERVER_PRE_INIT(pre_jail_init),
        CA_MAIL_SERVER_POST_INIT(post_jail_init), CA_MAIL_SERVER_PRE_ACCEPT(pre_accept),
        CA_MAIL_SERVER_END);
}
