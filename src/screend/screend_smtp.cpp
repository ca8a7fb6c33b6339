// screend_smtp.cpp - the screening SMTP dialogue. A client that must be
// watched in conversation, or may not be handed over, is answered like an
// SMTP server while three tests watch it: pipelining (never announced),
// non-SMTP commands and bare newlines. Every recipient is refused, so no
// mail is ever accepted here.
#include "dict.h"
#include "ehlo_mask.h"
#include "escape.h"
#include "events.h"
#include "is_header.h"
#include "mail_params.h"
#include "maps.h"
#include "match_list.h"
#include "msg.h"
#include "mymalloc.h"
#include "screend.h"
#include "stringops.h"
#include "tls_level.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t GVS_READ_CHUNK = 4096;
constexpr int GVS_SHOWN_PIPELINED = 100;
const char GVS_PROTOCOL_ERROR[] = "521 5.5.1 Protocol error\r\n";
const char GVS_NON_SMTP_REPLY[] = "521 5.7.0 Error: I can break rules, too. Goodbye.\r\n";
const char GVS_ENFORCED_RCPT_REPLY[] = "550 5.5.1 Protocol error\r\n";

// Command flags.
constexpr int GVS_CMD_FLAG_ENABLE = 1 << 0;
constexpr int GVS_CMD_FLAG_DESTROY = 1 << 1; // ends the session
constexpr int GVS_CMD_FLAG_PRETLS = 1 << 2;  // allowed before TLS is active
constexpr int GVS_CMD_FLAG_SUSPEND = 1 << 3; // suspends the command reader

VSTRING *gvs_greeting;
VSTRING *gvs_helo_reply;
VSTRING *gvs_ehlo_reply_plain;
VSTRING *gvs_ehlo_reply_tls;
VSTRING *gvs_timeout_reply;
VSTRING *gvs_busy_reply;
int gvs_ehlo_discard_mask;
MAPS *gvs_ehlo_discard_maps;
DICT *gvs_cmd_filter;
MATCH_LIST *gvs_forbid_cmds;
int gvs_pipel_action;
int gvs_nsmtp_action;
int gvs_barlf_action;

// Command line reader states.
enum GVS_READ_STATE { GVS_READ_ANY = 0, GVS_READ_CR = 1, GVS_READ_EOL = 2 };

// One dialogue test: its flags, stamp, time to live and action.
struct GVS_DIALOGUE_TEST {
    const char *name;        // in log lines
    const char *action_name; // in internal errors
    int fail, pass, todo, skip;
    time_t GVS_STATE::*stamp;
    int *ttl;
    int *action;
};

const GVS_DIALOGUE_TEST gvs_barlf_test = {
    "bare newline test",     "bare_newline",      GVS_FLAG_BARLF_FAIL,
    GVS_FLAG_BARLF_PASS,     GVS_FLAG_BARLF_TODO, static_cast<int>(GVS_FLAG_BARLF_SKIP),
    &GVS_STATE::barlf_stamp, &var_gvs_barlf_ttl,  &gvs_barlf_action};
const GVS_DIALOGUE_TEST gvs_nsmtp_test = {
    "non-smtp test",         "non_smtp_command",  GVS_FLAG_NSMTP_FAIL,
    GVS_FLAG_NSMTP_PASS,     GVS_FLAG_NSMTP_TODO, GVS_FLAG_NSMTP_SKIP,
    &GVS_STATE::nsmtp_stamp, &var_gvs_nsmtp_ttl,  &gvs_nsmtp_action};
const GVS_DIALOGUE_TEST gvs_pipel_test = {
    "pipelining test",       "pipelining",        GVS_FLAG_PIPEL_FAIL,
    GVS_FLAG_PIPEL_PASS,     GVS_FLAG_PIPEL_TODO, GVS_FLAG_PIPEL_SKIP,
    &GVS_STATE::pipel_stamp, &var_gvs_pipel_ttl,  &gvs_pipel_action};

// In the order in which a RCPT command passes them.
const GVS_DIALOGUE_TEST *const gvs_dialogue_tests[] = {&gvs_barlf_test, &gvs_nsmtp_test,
                                                       &gvs_pipel_test};

int gvs_helo_cmd(GVS_STATE *, char *);
int gvs_ehlo_cmd(GVS_STATE *, char *);
int gvs_mail_cmd(GVS_STATE *, char *);
int gvs_rcpt_cmd(GVS_STATE *, char *);
int gvs_data_cmd(GVS_STATE *, char *);
int gvs_rset_cmd(GVS_STATE *, char *);
int gvs_noop_cmd(GVS_STATE *, char *);
int gvs_vrfy_cmd(GVS_STATE *, char *);
int gvs_etrn_cmd(GVS_STATE *, char *);
int gvs_quit_cmd(GVS_STATE *, char *);

struct GVS_INGRESSD_COMMAND {
    const char *name;
    int (*action)(GVS_STATE *, char *);
    int flags;
};

constexpr int GVS_ON = GVS_CMD_FLAG_ENABLE;
const GVS_INGRESSD_COMMAND gvs_command_table[] = {
    {"HELO", gvs_helo_cmd, GVS_ON | GVS_CMD_FLAG_PRETLS},
    {"EHLO", gvs_ehlo_cmd, GVS_ON | GVS_CMD_FLAG_PRETLS},
    {"STARTTLS", gvs_starttls_cmd, GVS_ON | GVS_CMD_FLAG_PRETLS | GVS_CMD_FLAG_SUSPEND},
    {"XCLIENT", gvs_noop_cmd, 0},
    {"XFORWARD", gvs_noop_cmd, 0},
    {"AUTH", gvs_noop_cmd, 0},
    {"MAIL", gvs_mail_cmd, GVS_ON},
    {"RCPT", gvs_rcpt_cmd, GVS_ON},
    {"DATA", gvs_data_cmd, GVS_ON},
    {"RSET", gvs_rset_cmd, GVS_ON},
    {"NOOP", gvs_noop_cmd, GVS_ON | GVS_CMD_FLAG_PRETLS},
    {"VRFY", gvs_vrfy_cmd, GVS_ON},
    {"ETRN", gvs_etrn_cmd, GVS_ON},
    {"QUIT", gvs_quit_cmd, GVS_ON | GVS_CMD_FLAG_DESTROY | GVS_CMD_FLAG_PRETLS},
};

const GVS_INGRESSD_COMMAND *gvs_find_command(const char *word) {
    for (const auto &cmd : gvs_command_table)
        if (strcasecmp(cmd.name, word) == 0)
            return &cmd;
    return nullptr;
}

int gvs_cmd_time_limit(void) {
    return gvs_stress ? gvs_cmd_time_stress : gvs_cmd_time_normal;
}

// Ends the dialogue with reply as the last word (null: the one set).
void gvs_ingressd_drop(GVS_STATE *state, const char *reply) {
    gvs_ingressd_stop(state);
    state->flags |= GVS_FLAG_NOFORWARD;
    if (reply)
        state->final_reply = reply;
    gvs_conclude(state);
}

bool gvs_has_args(const char *args) {
    return args != nullptr && *args != 0;
}

// A failed dialogue test, handled by its action; false when the session
// was dropped.
bool gvs_dialogue_fail(GVS_STATE *state, const GVS_DIALOGUE_TEST &test, const char *drop_reply) {
    state->flags |= test.fail | test.skip;
    state->flags &= ~test.pass;
    state->*test.stamp = GVS_STAMP_DISABLED;
    if (msg_verbose) {
        msg_info("FAIL [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        msg_info("UNPASS [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        msg_info("SKIP %s [%s]:%s", test.name, state->smtp_client_addr, state->smtp_client_port);
    }
    switch (*test.action) {
    case GVS_ACT_DROP:
        gvs_ingressd_drop(state, drop_reply);
        return false;
    case GVS_ACT_ENFORCE:
        if (msg_verbose)
            msg_info("ENFORCE [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        state->flags |= GVS_FLAG_NOFORWARD;
        state->rcpt_reply = GVS_ENFORCED_RCPT_REPLY;
        return true;
    case GVS_ACT_IGNORE:
        state->flags &= ~test.fail;
        state->flags |= test.pass;
        state->*test.stamp = event_time() + gvs_min_ttl();
        if (msg_verbose) {
            msg_info("UNFAIL [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
            msg_info("PASS %s [%s]:%s", test.name, state->smtp_client_addr,
                     state->smtp_client_port);
        }
        return true;
    default:
        msg_panic("%s: unknown %s action value %d", "gvs_dialogue_fail", test.action_name,
                  *test.action);
    }
}

bool gvs_test_pending(GVS_STATE *state, const GVS_DIALOGUE_TEST &test) {
    return (state->flags & test.todo) && !(state->flags & test.skip);
}

// ---- Command handlers: each sends exactly one reply ----

int gvs_helo_cmd(GVS_STATE *state, char *args) {
    if (!gvs_has_args(args))
        return gvs_send_reply(state, "501 Syntax: HELO hostname\r\n");
    myfree_and_null(&state->helo_name);
    state->helo_name = mystrdup(mystrtok(&args, " "));
    myfree_and_null(&state->sender);
    return gvs_send_reply(state, vstring_str(gvs_helo_reply));
}

int gvs_ehlo_cmd(GVS_STATE *state, char *args) {
    if (!gvs_has_args(args))
        return gvs_send_reply(state, "501 Syntax: EHLO hostname\r\n");
    myfree_and_null(&state->helo_name);
    state->helo_name = mystrdup(mystrtok(&args, " "));
    myfree_and_null(&state->sender);
    state->protocol = "ESMTP";
    bool tls = (state->flags & GVS_FLAG_USING_TLS) != 0;
    if (gvs_ehlo_discard_maps) {
        const char *words = gvs_maps_find(gvs_ehlo_discard_maps, state->smtp_client_addr, 0);
        if (words == nullptr && gvs_ehlo_discard_maps->error)
            msg_fatal("%s lookup error for %s", gvs_ehlo_discard_maps->title,
                      state->smtp_client_addr);
        int mask = words ? ehlo_mask(words) : gvs_ehlo_discard_mask;
        if (mask != gvs_ehlo_discard_mask) {
            if (mask != 0 && !(mask & EHLO_MASK_SILENT))
                msg_info("[%s]%s: discarding EHLO keywords: %s", state->smtp_client_addr,
                         state->smtp_client_port, str_ehlo_mask(mask));
            if (tls)
                mask |= EHLO_MASK_STARTTLS;
            VSTRING *reply = vstring_alloc(100);
            state->ehlo_discard_mask = mask;
            int status = gvs_send_reply(state, gvs_ingressd_format_ehlo_reply(reply, mask));
            vstring_free(reply);
            return status;
        }
    }
    state->ehlo_discard_mask = gvs_ehlo_discard_mask | (tls ? EHLO_MASK_STARTTLS : 0);
    return gvs_send_reply(state, vstring_str(tls ? gvs_ehlo_reply_tls : gvs_ehlo_reply_plain));
}

int gvs_mail_cmd(GVS_STATE *state, char *args) {
    if (var_gvs_helo_required && state->helo_name == nullptr)
        return gvs_send_reply(state, "503 5.5.1 Error: send HELO/EHLO first\r\n");
    if (state->sender)
        return gvs_send_reply(state, "503 5.5.1 Error: nested MAIL command\r\n");
    const char *colon = args ? strchr(args, ':') : nullptr;
    if (colon == nullptr)
        return gvs_send_reply(state, "501 5.5.4 Syntax: MAIL FROM:<address>\r\n");
    VSTRING *buf = vstring_alloc(100);
    state->sender = mystrdup(gvs_extract_addr(buf, colon + 1));
    vstring_free(buf);
    return gvs_send_reply(state, "250 2.1.0 Ok\r\n");
}

int gvs_rcpt_cmd(GVS_STATE *state, char *args) {
    if (state->sender == nullptr)
        return gvs_send_reply(state, "503 5.5.1 Error: need MAIL command\r\n");
    const char *colon = args ? strchr(args, ':') : nullptr;
    if (colon == nullptr)
        return gvs_send_reply(state, "501 5.5.4 Syntax: RCPT TO:<address>\r\n");
    VSTRING *buf = vstring_alloc(100);
    char *rcpt = gvs_extract_addr(buf, colon + 1);
    // The log shows the reply as the client gets it.
    char *shown = mystrdup(state->rcpt_reply);
    gvs_soften_reply(shown);
    msg_info("NOQUEUE: reject: RCPT from [%s]:%s: %.*s; from=<%s>, to=<%s>, proto=%s, helo=<%s>",
             state->smtp_client_addr, state->smtp_client_port,
             static_cast<int>(strcspn(shown, "\r\n")), shown, state->sender, rcpt, state->protocol,
             state->helo_name ? state->helo_name : "");
    myfree(shown);
    vstring_free(buf);
    return gvs_send_reply(state, state->rcpt_reply);
}

int gvs_data_cmd(GVS_STATE *state, char *args) {
    if (gvs_has_args(args))
        return gvs_send_reply(state, "501 5.5.4 Syntax: DATA\r\n");
    if (state->sender)
        return gvs_send_reply(state, "554 5.5.1 Error: no valid recipients\r\n");
    return gvs_send_reply(state, "503 5.5.1 Error: need RCPT command\r\n");
}

int gvs_rset_cmd(GVS_STATE *state, char *) {
    myfree_and_null(&state->sender);
    return gvs_send_reply(state, "250 2.0.0 Ok\r\n");
}

int gvs_noop_cmd(GVS_STATE *state, char *) {
    return gvs_send_reply(state, "250 2.0.0 Ok\r\n");
}

int gvs_vrfy_cmd(GVS_STATE *state, char *args) {
    if (!gvs_has_args(args))
        return gvs_send_reply(state, "501 5.5.4 Syntax: VRFY address\r\n");
    if (var_gvs_disable_vrfy)
        return gvs_send_reply(state, "502 5.5.1 VRFY command is disabled\r\n");
    return gvs_send_reply(state, state->rcpt_reply);
}

int gvs_etrn_cmd(GVS_STATE *state, char *args) {
    if (var_gvs_helo_required && state->helo_name == nullptr)
        return gvs_send_reply(state, "503 5.5.1 Error: send HELO/EHLO first\r\n");
    if (!gvs_has_args(args))
        return gvs_send_reply(state, "500 Syntax: ETRN domain\r\n");
    return gvs_send_reply(state, "458 Unable to queue messages\r\n");
}

int gvs_quit_cmd(GVS_STATE *state, char *) {
    gvs_ingressd_drop(state, "221 2.0.0 Bye\r\n");
    return 0;
}

// ---- The command reader ----

size_t gvs_buffered(GVS_STATE *state) {
    return VSTRING_LEN(state->read_buf) - state->read_pos;
}

// The command filter's replacement of line, if any.
void gvs_filter_command(GVS_STATE *state, VSTRING *line) {
    const char *text = vstring_str(line);
    text += strspn(text, " \t");
    const char *replacement = gvs_dict_get(gvs_cmd_filter, text);
    if (replacement != nullptr) {
        msg_info("[%s]:%s: replacing command \"%.100s\" with \"%.100s\"", state->smtp_client_addr,
                 state->smtp_client_port, vstring_str(line), replacement);
        vstring_strcpy(line, replacement);
    } else if (gvs_cmd_filter->error) {
        msg_fatal("%s:%s lookup error for \"%.100s\"", gvs_cmd_filter->type, gvs_cmd_filter->name,
                  text);
    }
}

// The non-SMTP and pipelining tests of one command word; false when the
// session was dropped.
bool gvs_watch_command(GVS_STATE *state, const GVS_INGRESSD_COMMAND *cmd, const char *word,
                       const char *args) {
    if (cmd == nullptr && gvs_test_pending(state, gvs_nsmtp_test) &&
        (is_header(word) > 0 ||
         (*var_gvs_forbid_cmds && match_list_match(gvs_forbid_cmds, word)))) {
        char *shown = printable(mystrdup(word), '?');
        msg_info("NON-SMTP COMMAND from [%s]:%s %.100s %.100s", state->smtp_client_addr,
                 state->smtp_client_port, shown, args ? args : "");
        myfree(shown);
        if (!gvs_dialogue_fail(state, gvs_nsmtp_test, GVS_NON_SMTP_REPLY))
            return false;
    }
    if (gvs_test_pending(state, gvs_pipel_test) && gvs_buffered(state) > 0) {
        char *shown = printable(mystrdup(word), '?');
        VSTRING *escaped = vstring_alloc(100);
        escape(escaped, vstring_str(state->read_buf) + state->read_pos,
               static_cast<ssize_t>(std::min<size_t>(gvs_buffered(state), GVS_SHOWN_PIPELINED)));
        msg_info("COMMAND PIPELINING from [%s]:%s after %.100s: %s", state->smtp_client_addr,
                 state->smtp_client_port, shown, vstring_str(escaped));
        vstring_free(escaped);
        myfree(shown);
        if (!gvs_dialogue_fail(state, gvs_pipel_test, GVS_PROTOCOL_ERROR))
            return false;
    }
    return true;
}

// A RCPT command passes every dialogue test not decided yet.
void gvs_pass_at_rcpt(GVS_STATE *state) {
    for (const GVS_DIALOGUE_TEST *test : gvs_dialogue_tests) {
        if ((state->flags & test->todo) && !(state->flags & (test->pass | test->fail))) {
            state->flags |= test->pass;
            state->*test->stamp = event_time() + *test->ttl;
            if (msg_verbose)
                msg_info("PASS %s [%s]:%s", test->name, state->smtp_client_addr,
                         state->smtp_client_port);
        }
    }
}

// One complete line, without its line end; false when the reader stops.
bool gvs_ingressd_line(GVS_STATE *state, VSTRING *line) {
    if (gvs_cmd_filter)
        gvs_filter_command(state, line);
    if (msg_verbose)
        msg_info("< [%s]:%s: %s", state->smtp_client_addr, state->smtp_client_port,
                 vstring_str(line));
    char *args = vstring_str(line);
    args += strspn(args, " ");
    char *word = args;
    args += strcspn(args, " ");
    if (*args)
        *args++ = 0;
    args += strspn(args, " ");
    const GVS_INGRESSD_COMMAND *cmd = gvs_find_command(word);
    bool quit = cmd != nullptr && (cmd->flags & GVS_CMD_FLAG_DESTROY);

    if ((state->flags & GVS_FLAG_PENAL_UPDATE) && !quit) {
        gvs_ingressd_drop(state, nullptr);
        return false;
    }
    if (!gvs_watch_command(state, cmd, word, args))
        return false;
    if (cmd != nullptr && strcasecmp(cmd->name, "RCPT") == 0)
        gvs_pass_at_rcpt(state);
    if (++state->command_count > var_gvs_cmd_count && !quit) {
        msg_info("COMMAND COUNT LIMIT from [%s]:%s", state->smtp_client_addr,
                 state->smtp_client_port);
        gvs_ingressd_drop(state, vstring_str(gvs_busy_reply));
        return false;
    }
    int status;
    if (cmd != nullptr && (cmd->flags & GVS_CMD_FLAG_ENABLE)) {
        if (var_gvs_enforce_tls && !(state->flags & GVS_FLAG_USING_TLS) &&
            !(cmd->flags & GVS_CMD_FLAG_PRETLS)) {
            status = gvs_send_reply(state, "530 5.7.0 Must issue a STARTTLS command first\r\n");
        } else {
            status = cmd->action(state, *args ? args : nullptr);
            if (cmd->flags & GVS_CMD_FLAG_DESTROY)
                return false;
        }
    } else {
        status = gvs_send_reply(state, "502 5.5.2 Error: command not recognized\r\n");
    }
    if (status < 0) {
        gvs_ingressd_stop(state);
        gvs_hangup_event(state);
        return false;
    }
    if (status == GVS_CMD_SUSPENDED && cmd && (cmd->flags & GVS_CMD_FLAG_SUSPEND))
        return false;
    event_request_timer(gvs_ingressd_time_event, state, gvs_cmd_time_limit());
    return true;
}

// One byte into the line; false when the reader stops.
bool gvs_ingressd_byte(GVS_STATE *state, char ch) {
    // The line is bounded in every reader state: at the limit only the
    // LF that completes a CR LF is still taken.
    bool completes = state->read_state == GVS_READ_CR && ch == '\n';
    if (VSTRING_LEN(state->cmd_buffer) >= var_line_limit && !completes) {
        msg_info("COMMAND LENGTH LIMIT from [%s]:%s", state->smtp_client_addr,
                 state->smtp_client_port);
        gvs_ingressd_drop(state, vstring_str(gvs_busy_reply));
        return false;
    }
    VSTRING_ADDCH(state->cmd_buffer, ch);
    if (completes)
        state->read_state = GVS_READ_EOL;
    else
        state->read_state = ch == '\r' ? GVS_READ_CR : GVS_READ_ANY;
    if (state->read_state != GVS_READ_EOL && ch != '\n')
        return true;
    if (state->read_state != GVS_READ_EOL && gvs_test_pending(state, gvs_barlf_test)) {
        msg_info("BARE NEWLINE from [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
        if (!gvs_dialogue_fail(state, gvs_barlf_test, GVS_PROTOCOL_ERROR))
            return false;
    }
    vstring_truncate(state->cmd_buffer,
                     VSTRING_LEN(state->cmd_buffer) - (state->read_state == GVS_READ_EOL ? 2 : 1));
    VSTRING_TERMINATE(state->cmd_buffer);
    VSTRING *line = vstring_alloc(VSTRING_LEN(state->cmd_buffer) + 1);
    vstring_strcpy(line, vstring_str(state->cmd_buffer));
    VSTRING_RESET(state->cmd_buffer);
    VSTRING_TERMINATE(state->cmd_buffer);
    state->read_state = GVS_READ_ANY;
    bool more = gvs_ingressd_line(state, line);
    vstring_free(line);
    return more;
}

} // namespace

void gvs_ingressd_stop(GVS_STATE *state) {
    event_disable_readwrite(vstream_fileno(state->smtp_client_stream));
    event_cancel_timer(gvs_ingressd_time_event, state);
}

void gvs_ingressd_read_event(int, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    if (gvs_buffered(state) == 0) {
        char buf[GVS_READ_CHUNK];
        ssize_t got = read(vstream_fileno(state->smtp_client_stream), buf, sizeof(buf));
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            gvs_ingressd_stop(state);
            gvs_hangup_event(state);
            return;
        }
        vstring_memcpy(state->read_buf, buf, static_cast<size_t>(got));
        state->read_pos = 0;
    }
    while (gvs_buffered(state) > 0) {
        char ch = vstring_str(state->read_buf)[state->read_pos++];
        if (!gvs_ingressd_byte(state, ch))
            return;
    }
}

void gvs_ingressd_time_event(int, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    msg_info("COMMAND TIME LIMIT from [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
    gvs_ingressd_drop(state, vstring_str(gvs_timeout_reply));
}

void gvs_ingressd_watch(GVS_STATE *state) {
    event_enable_read(vstream_fileno(state->smtp_client_stream), gvs_ingressd_read_event, state);
    event_request_timer(gvs_ingressd_time_event, state, gvs_cmd_time_limit());
    if (gvs_buffered(state) > 0)
        gvs_ingressd_read_event(EVENT_READ, state);
}

void gvs_ingressd_forget_buffers(GVS_STATE *state) {
    VSTRING_RESET(state->read_buf);
    VSTRING_TERMINATE(state->read_buf);
    state->read_pos = 0;
    VSTRING_RESET(state->send_buf);
    VSTRING_TERMINATE(state->send_buf);
}

void gvs_ingressd_forget_session(GVS_STATE *state) {
    myfree_and_null(&state->helo_name);
    myfree_and_null(&state->sender);
}

// The address in text: "<" to ">", or up to a blank; a double quote
// toggles quoting, a backslash takes the next byte as it is; a source
// route is dropped.
char *gvs_extract_addr(VSTRING *result, const char *text) {
    vstring_strcpy(result, "");
    while (*text == ' ')
        text++;
    char end = ' ';
    if (*text == '<') {
        end = '>';
        text++;
    }
    bool quoted = false;
    for (; *text; text++) {
        if (*text == '\\' && text[1]) {
            VSTRING_ADDCH(result, *++text);
        } else if (*text == '"') {
            quoted = !quoted;
        } else if (*text == end && !quoted) {
            break;
        } else {
            VSTRING_ADDCH(result, *text);
        }
    }
    VSTRING_TERMINATE(result);
    char *addr = vstring_str(result);
    if (addr[0] == '@') {
        if (char *colon = strchr(addr, ':'))
            return colon + 1;
    }
    return addr;
}

const char *gvs_ingressd_format_ehlo_reply(VSTRING *buf, int discard_mask) {
    auto keep = [discard_mask](int bit) { return (discard_mask & bit) == 0; };
    vstring_sprintf(buf, "250-%s\r\n", var_myhostname);
    if (keep(EHLO_MASK_SIZE)) {
        if (var_message_limit)
            vstring_sprintf_append(buf, "250-SIZE %lu\r\n",
                                   static_cast<unsigned long>(var_message_limit));
        else
            vstring_strcat(buf, "250-SIZE\r\n");
    }
    if (keep(EHLO_MASK_VRFY) && !var_disable_vrfy_cmd)
        vstring_strcat(buf, "250-VRFY\r\n");
    if (keep(EHLO_MASK_ETRN))
        vstring_strcat(buf, "250-ETRN\r\n");
    if (keep(EHLO_MASK_STARTTLS) && var_gvs_use_tls)
        vstring_strcat(buf, "250-STARTTLS\r\n");
    if (keep(EHLO_MASK_ENHANCEDSTATUSCODES))
        vstring_strcat(buf, "250-ENHANCEDSTATUSCODES\r\n");
    if (keep(EHLO_MASK_8BITMIME))
        vstring_strcat(buf, "250-8BITMIME\r\n");
    if (keep(EHLO_MASK_DSN))
        vstring_strcat(buf, "250-DSN\r\n");
    // The last line: "250 " in place of "250-".
    char *text = vstring_str(buf);
    char *last = text + VSTRING_LEN(buf) - 2;
    while (last > text && last[-1] != '\n')
        last--;
    last[3] = ' ';
    return text;
}

void gvs_ingressd_pre_jail_init(void) {
    if (*var_gvs_ehlo_dis_maps)
        gvs_ehlo_discard_maps = maps_create("screend_discard_ehlo_keyword_address_maps",
                                            var_gvs_ehlo_dis_maps, DICT_FLAG_LOCK);
    gvs_ehlo_discard_mask = ehlo_mask(var_gvs_ehlo_dis_words);
    if (*var_gvs_cmd_filter)
        gvs_cmd_filter =
            dict_open(var_gvs_cmd_filter, O_RDONLY, DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX);
    gvs_forbid_cmds = match_list_init(MATCH_FLAG_NONE, var_gvs_forbid_cmds, 1, match_string);
}

// TLS use from the security level, when one is set; required implies
// offered.
void gvs_select_tls(void) {
    if (*var_gvs_tls_level) {
        switch (tls_level_lookup(var_gvs_tls_level)) {
        case TLS_LEV_NONE:
            var_gvs_use_tls = var_gvs_enforce_tls = 0;
            break;
        case TLS_LEV_MAY:
            var_gvs_use_tls = 1;
            var_gvs_enforce_tls = 0;
            break;
        case TLS_LEV_FPRINT:
        case TLS_LEV_VERIFY:
        case TLS_LEV_SECURE:
            msg_warn("%s: unsupported TLS level \"%s\", using \"encrypt\"",
                     "screend_tls_security_level", var_gvs_tls_level);
            [[fallthrough]];
        case TLS_LEV_ENCRYPT:
            var_gvs_enforce_tls = 1;
            break;
        default:
            msg_fatal("Invalid TLS level \"%s\"", var_gvs_tls_level);
        }
    }
    if (var_gvs_enforce_tls)
        var_gvs_use_tls = 1;
}

void gvs_ingressd_init(void) {
    gvs_greeting = vstring_alloc(100);
    vstring_sprintf(gvs_greeting, "220 %s\r\n", var_ingressd_banner);
    gvs_helo_reply = vstring_alloc(100);
    vstring_sprintf(gvs_helo_reply, "250 %s\r\n", var_myhostname);
    gvs_timeout_reply = vstring_alloc(100);
    vstring_sprintf(gvs_timeout_reply, "421 4.4.2 %s Error: timeout exceeded\r\n", var_myhostname);
    gvs_busy_reply = vstring_alloc(100);
    vstring_sprintf(gvs_busy_reply, "421 %s Service unavailable - try again later\r\n",
                    var_myhostname);
    gvs_select_tls();
    gvs_ehlo_reply_plain = vstring_alloc(100);
    gvs_ingressd_format_ehlo_reply(gvs_ehlo_reply_plain, gvs_ehlo_discard_mask);
    gvs_ehlo_reply_tls = vstring_alloc(100);
    gvs_ingressd_format_ehlo_reply(gvs_ehlo_reply_tls, gvs_ehlo_discard_mask | EHLO_MASK_STARTTLS);
    gvs_pipel_action = gvs_action_code("screend_pipelining_action", var_gvs_pipel_action);
    gvs_nsmtp_action = gvs_action_code("screend_non_smtp_command_action", var_gvs_nsmtp_action);
    gvs_barlf_action = gvs_action_code("screend_bare_newline_action", var_gvs_barlf_action);
}

void gvs_ingressd_tests(GVS_STATE *state) {
    state->test_name = "tests after SMTP handshake";
    gettimeofday(&state->start_time, nullptr);
    if (state->cmd_buffer == nullptr)
        state->cmd_buffer = vstring_alloc(100);
    if (state->read_buf == nullptr)
        state->read_buf = vstring_alloc(GVS_READ_CHUNK);
    state->read_state = GVS_READ_ANY;
    constexpr int dialogue_todo = GVS_FLAG_PIPEL_TODO | GVS_FLAG_NSMTP_TODO | GVS_FLAG_BARLF_TODO;
    // The dialogue of a penalized client only answers its next command.
    if (state->flags & GVS_FLAG_PENAL_UPDATE)
        state->flags &= ~dialogue_todo;
    else
        state->flags |= dialogue_todo;
    if (!(state->flags & GVS_FLAG_PREGR_FAIL) &&
        gvs_send_reply(state, vstring_str(gvs_greeting)) != 0) {
        gvs_hangup_event(state);
        return;
    }
    gvs_ingressd_watch(state);
}
