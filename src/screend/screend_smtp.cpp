// screend_smtp.cpp - the least SMTP dialogue: a client that may not be
// handed over is still answered like an SMTP server, and every recipient
// is refused, so no mail is ever accepted here.
#include "events.h"
#include "mail_params.h"
#include "msg.h"
#include "mymalloc.h"
#include "screend.h"
#include "stringops.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t GVS_READ_CHUNK = 4096;

VSTRING *gvs_greeting;
VSTRING *gvs_timeout_reply;
VSTRING *gvs_busy_reply;

// Command line reader states.
enum GVS_READ_STATE { GVS_READ_ANY = 0, GVS_READ_CR = 1, GVS_READ_EOL = 2 };

void gvs_smtp_read_event(int event, void *context);
void gvs_smtp_time_event(int event, void *context);

int gvs_cmd_time_limit(void) {
    return gvs_stress ? gvs_cmd_time_stress : gvs_cmd_time_normal;
}

void gvs_smtp_stop(GVS_STATE *state) {
    event_disable_readwrite(vstream_fileno(state->smtp_client_stream));
    event_cancel_timer(gvs_smtp_time_event, state);
}

// Ends the dialogue with reply as the last word.
void gvs_smtp_drop(GVS_STATE *state, const char *reply) {
    gvs_smtp_stop(state);
    state->flags |= GVS_FLAG_NOFORWARD;
    if (reply)
        state->final_reply = reply;
    gvs_conclude(state);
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

int gvs_mail_cmd(GVS_STATE *state, const char *args) {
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

int gvs_rcpt_cmd(GVS_STATE *state, const char *args) {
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

int gvs_vrfy_cmd(GVS_STATE *state, const char *args) {
    if (args == nullptr || *args == 0)
        return gvs_send_reply(state, "501 5.5.4 Syntax: VRFY address\r\n");
    return gvs_send_reply(state, state->rcpt_reply);
}

// One complete line, without its line end; false when the session ended.
bool gvs_smtp_line(GVS_STATE *state, char *line) {
    if (msg_verbose)
        msg_info("< [%s]:%s: %s", state->smtp_client_addr, state->smtp_client_port, line);
    char *args = line;
    char *word = mystrtok(&args, " ");
    if (word == nullptr)
        word = const_cast<char *>("");
    while (args && *args == ' ')
        args++;
    bool quit = strcasecmp(word, "QUIT") == 0;

    if ((state->flags & GVS_FLAG_PENAL_UPDATE) && !quit) {
        gvs_smtp_drop(state, nullptr);
        return false;
    }
    if (++state->command_count > var_gvs_cmd_count && !quit) {
        msg_info("COMMAND COUNT LIMIT from [%s]:%s", state->smtp_client_addr,
                 state->smtp_client_port);
        gvs_smtp_drop(state, vstring_str(gvs_busy_reply));
        return false;
    }
    int status;
    if (quit) {
        gvs_smtp_drop(state, "221 2.0.0 Bye\r\n");
        return false;
    } else if (strcasecmp(word, "MAIL") == 0) {
        status = gvs_mail_cmd(state, args);
    } else if (strcasecmp(word, "RCPT") == 0) {
        status = gvs_rcpt_cmd(state, args);
    } else if (strcasecmp(word, "VRFY") == 0) {
        status = gvs_vrfy_cmd(state, args);
    } else {
        status = gvs_send_reply(state, "502 5.5.2 Error: command not recognized\r\n");
    }
    if (status != 0) {
        gvs_smtp_stop(state);
        gvs_hangup_event(state);
        return false;
    }
    return true;
}

void gvs_smtp_read_event(int, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    char buf[GVS_READ_CHUNK];
    ssize_t got = read(vstream_fileno(state->smtp_client_stream), buf, sizeof(buf));
    if (got < 0 && errno == EAGAIN)
        return;
    if (got <= 0) {
        gvs_smtp_stop(state);
        gvs_hangup_event(state);
        return;
    }
    for (ssize_t i = 0; i < got; i++) {
        // The line is bounded in every reader state.
        if (VSTRING_LEN(state->cmd_buffer) >= var_line_limit) {
            msg_info("COMMAND LENGTH LIMIT from [%s]:%s", state->smtp_client_addr,
                     state->smtp_client_port);
            gvs_smtp_drop(state, vstring_str(gvs_busy_reply));
            return;
        }
        char ch = buf[i];
        VSTRING_ADDCH(state->cmd_buffer, ch);
        if (state->read_state == GVS_READ_CR && ch == '\n')
            state->read_state = GVS_READ_EOL;
        else
            state->read_state = ch == '\r' ? GVS_READ_CR : GVS_READ_ANY;
        if (state->read_state != GVS_READ_EOL && ch != '\n')
            continue;
        // A complete line, or one ended by a bare newline.
        ssize_t len = VSTRING_LEN(state->cmd_buffer) - (state->read_state == GVS_READ_EOL ? 2 : 1);
        char *line = mystrndup(vstring_str(state->cmd_buffer), len);
        VSTRING_RESET(state->cmd_buffer);
        state->read_state = GVS_READ_ANY;
        bool more = gvs_smtp_line(state, line);
        myfree(line);
        if (!more)
            return;
    }
    event_request_timer(gvs_smtp_time_event, state, gvs_cmd_time_limit());
}

void gvs_smtp_time_event(int, void *context) {
    GVS_STATE *state = static_cast<GVS_STATE *>(context);
    msg_info("COMMAND TIME LIMIT from [%s]:%s", state->smtp_client_addr, state->smtp_client_port);
    gvs_smtp_drop(state, vstring_str(gvs_timeout_reply));
}

} // namespace

void gvs_smtp_init(void) {
    gvs_greeting = vstring_alloc(100);
    vstring_sprintf(gvs_greeting, "220 %s\r\n", var_ingressd_banner);
    gvs_timeout_reply = vstring_alloc(100);
    vstring_sprintf(gvs_timeout_reply, "421 4.4.2 %s Error: timeout exceeded\r\n", var_myhostname);
    gvs_busy_reply = vstring_alloc(100);
    vstring_sprintf(gvs_busy_reply, "421 %s Service unavailable - try again later\r\n",
                    var_myhostname);

    // The dialogue tests are not built yet: they stay disabled, never
    // passed unseen.
    struct {
        const char *name;
        int *enable;
    } unbuilt[] = {{"screend_pipelining_enable", &var_gvs_pipel_enable},
                   {"screend_non_smtp_command_enable", &var_gvs_nsmtp_enable},
                   {"screend_bare_newline_enable", &var_gvs_barlf_enable}};

    for (auto &u : unbuilt) {
        if (*u.enable) {
            msg_warn("%s: the SMTP dialogue tests are not available -- ignoring this setting",
                     u.name);
            *u.enable = 0;
        }
    }
}

void gvs_smtp_tests(GVS_STATE *state) {
    state->test_name = "tests after SMTP handshake";
    gettimeofday(&state->start_time, nullptr);
    state->cmd_buffer = vstring_alloc(100);
    state->read_state = GVS_READ_ANY;
    if (!(state->flags & GVS_FLAG_PREGR_FAIL) &&
        gvs_send_reply(state, vstring_str(gvs_greeting)) != 0) {
        gvs_hangup_event(state);
        return;
    }
    event_enable_read(vstream_fileno(state->smtp_client_stream), gvs_smtp_read_event, state);
    event_request_timer(gvs_smtp_time_event, state, gvs_cmd_time_limit());
}
