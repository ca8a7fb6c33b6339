// ingressd_xclient - XCLIENT and XFORWARD: a trusted front end passes on
// who the real client was.
#include "ingressd.h"
#include "ingressd_milter.h"
#include "ingressd_params.h"
#include "ingressd_sasl_glue.h"
#include "ingressd_xattr.h"
#include "milter.h"
#include "mymalloc.h"
#include "peer_addr.h"

#include <cstring>

namespace {

// Two commands run here in the same three steps: check_command refuses what may not go on, a
// parser turns the words into an update object, and a commit function copies that update into the
// session state. The client fields change only after the whole command has parsed, so one bad
// attribute changes none of them. XCLIENT rewrites the session's own client fields and then
// restarts the session; XFORWARD fills the separate xforward record and answers 250. The replace
// helpers own the exchange of heap strings: the old one is freed, the new one duplicated.
void replace(char **field, const char *value) {
    if (*field)
        myfree(*field);
    *field = value ? mystrdup(value) : nullptr;
}

// An empty optional clears the field to null, so "given without a value" must be told from "not
// given" by the caller, as got_helo does.
void replace(char **field, const std::optional<std::string> &value) {
    replace(field, value ? value->c_str() : nullptr);
}

// Steps shared by both commands before the attributes: 0 to go on.
int check_command(INGRESSD_STATE *state, int argc, const char *command, bool allowed,
                  bool list_error) {
    // A change of client here would leave a sender accepted for one client and recipients for
    // another.
    if (state->sender) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "503 5.5.1 Error: MAIL transaction in progress");
        return -1;
    }
    // The count includes the command word itself, so a value below 2 means no attribute was given.
    if (argc < 2) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "501 5.5.4 Syntax: %s attribute=value...", command);
        return -1;
    }
    if (list_error)
        cant_permit_command(state, command);
    if (!allowed) {
        state->error_mask |= MAIL_ERROR_POLICY;
        ingressd_chat_reply(state, "550 5.7.0 Error: insufficient authorization");
        return -1;
    }
    return 0;
}

// Name, address and port go in first because the combined text is built from them, and the host
// decision follows so that it runs on the new identity.
void commit_xclient(INGRESSD_STATE *state, const INGRESSD_XCLIENT_UPDATE &up) {
    if (up.name) {
        replace(&state->name, up.name->c_str());
        state->name_status = up.name_status;
    }
    if (up.reverse_name) {
        replace(&state->reverse_name, up.reverse_name->c_str());
        state->reverse_name_status = up.reverse_name_status;
    }
    if (up.addr) {
        replace(&state->addr, up.addr->c_str());
        replace(&state->rfc_addr, up.rfc_addr->c_str());
        state->addr_family = up.addr_family;
    }
    if (up.port)
        replace(&state->port, up.port->c_str());
    // One changed part is enough to make the combined text stale, so it is rebuilt from all three
    // stored fields, old and new.
    if (up.name || up.addr || up.port) {
        myfree(state->namaddr);
        state->namaddr = peer_addr_namaddr(state->name, state->addr,
                                           var_ingressd_client_port_log ? state->port : nullptr);
    }
    ingressd_xhosts_decide(state);
    // Greeting, protocol and login do not carry over when left out, unlike name and address. A
    // command with only an address keeps the old name but resets the HELO state, puts the protocol
    // back to "SMTP" and logs the client out.
    if (up.got_helo)
        replace(&state->helo_name, up.helo_name);
    else
        helo_reset(state);
    if (up.protocol)
        replace(&state->protocol, up.protocol->c_str());
    else if (strcmp(state->protocol, "SMTP") != 0)
        replace(&state->protocol, "SMTP");
    if (!up.got_login)
        ingressd_sasl_logout(state);
    else if (up.login)
        ingressd_sasl_login(state, up.login->c_str(), "XCLIENT");
}

void commit_xforward(INGRESSD_STATE *state, const INGRESSD_XFORWARD_UPDATE &up) {
    INGRESSD_XFORWARD_ATTR *xp = &state->xforward;

    // Only the first XFORWARD finds zero flags. The preset gives name and addr a non-null text,
    // which the strcmp and the duplicate at the end depend on.
    if (xp->flags == 0)
        ingressd_xforward_preset(state);
    if (up.flags & INGRESSD_XFORWARD_FLAG_NAME)
        replace(&xp->name, up.name.c_str());
    if (up.flags & INGRESSD_XFORWARD_FLAG_ADDR) {
        replace(&xp->addr, up.addr.c_str());
        replace(&xp->rfc_addr, up.rfc_addr.c_str());
    }
    if (up.flags & INGRESSD_XFORWARD_FLAG_PORT)
        replace(&xp->port, up.port.c_str());
    if (up.flags & INGRESSD_XFORWARD_FLAG_PROTO)
        replace(&xp->protocol, up.protocol.c_str());
    if (up.flags & INGRESSD_XFORWARD_FLAG_HELO)
        replace(&xp->helo_name, up.helo_name);
    if (up.flags & INGRESSD_XFORWARD_FLAG_IDENT)
        replace(&xp->ident, up.ident);
    if (up.flags & INGRESSD_XFORWARD_FLAG_DOMAIN)
        replace(&xp->domain, up.domain.c_str());
    // Flags add up over several commands; being nonzero, they also keep the next command from
    // calling the preset, which panics on a filled record.
    xp->flags |= up.flags;
    if (up.flags & (INGRESSD_XFORWARD_FLAG_NAME | INGRESSD_XFORWARD_FLAG_ADDR)) {
        myfree(xp->namaddr);
        // When only a name such as "mx.example" was forwarded, addr still holds the preset
        // "unknown" and the combined text is just "mx.example".
        xp->namaddr = strcmp(xp->addr, "unknown") == 0
                          ? mystrdup(xp->name)
                          : peer_addr_namaddr(xp->name, xp->addr,
                                              var_ingressd_client_port_log ? xp->port : nullptr);
    }
}

} // namespace

// Returns only on refusal, with -1 and the reply already sent. Success leaves through the long
// jump, which is why no return follows it.
int xclient_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    INGRESSD_XCLIENT_UPDATE update;
    std::string reply;

    if (check_command(state, argc, "XCLIENT", ingressd_xclient_allowed,
                      ingressd_xclient_hosts_error) != 0)
        return -1;
    if (ingressd_xclient_parse(argc, argv, &update, &reply) != 0) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        // The reply passes through "%s" so that a percent sign in it is not read as a format.
        ingressd_chat_reply(state, "%s", reply.c_str());
        return -1;
    }
    commit_xclient(state, update);
    // The new client starts afresh: its greeting is the only reply.
    chat_reset(state, 0);
    mail_reset(state);
    rcpt_reset(state);
    // Filters hear that the old connection has ended before the jump begins the session again for
    // the new client.
    if (ingressd_milter_configured(state))
        milter_disc_event(ingressd_milters);
    vstream_longjmp(state->client, INGRESSD_JMP_RESTART);
}

int xforward_cmd(INGRESSD_STATE *state, int argc, INGRESSD_TOKEN *argv) {
    INGRESSD_XFORWARD_UPDATE update;
    std::string reply;

    if (check_command(state, argc, "XFORWARD", ingressd_xforward_allowed,
                      ingressd_xforward_hosts_error) != 0)
        return -1;
    if (ingressd_xforward_parse(argc, argv, &update, &reply) != 0) {
        state->error_mask |= MAIL_ERROR_PROTOCOL;
        ingressd_chat_reply(state, "%s", reply.c_str());
        return -1;
    }
    commit_xforward(state, update);
    ingressd_chat_reply(state, "250 2.0.0 Ok");
    return 0;
}
