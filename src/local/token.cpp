// token.cpp - the members of an alias, forward file or :include: file:
// files, commands, :include: files and addresses.
#include "local.h"
#include "mail_params.h"
#include "msg.h"
#include "scoped.h"
#include "tok822.h"
#include "vstream.h"
#include "vstring_get.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Sorts the members of an expansion into files, commands, includes and addresses, and sends each
// to its own kind of delivery. Control runs from deliver_token_stream, which reads lines, to
// deliver_token_string, which parses a line into addresses, to deliver_token, which acts on one.
// local_member_kind decides by the leading characters alone. State is passed by value at each
// level, so one member's delivery cannot alter the fields of the next one's copy.
constexpr char include_prefix[] = ":include:";

int bounce_config_error(LOCAL_STATE &state) {
    dsb_simple(state.msg_attr.why, "5.3.5", "mail system configuration error");
    return bounce_workaround(state);
}

} // namespace

int deliver_token_home(LOCAL_STATE state, USER_ATTR usr_attr, char *addr) {
    // Accepts ~/name but not ~user/name, as the home directory known here is the recipient's.
    if (addr[1] != '/') {
        msg_warn("bad home directory syntax for: %s", addr);
        return bounce_config_error(state);
    }
    if (usr_attr.home == nullptr) {
        msg_warn("unknown home directory for: %s", addr);
        return bounce_config_error(state);
    }
    // Drops the tilde and keeps the slash: ~/box under /home/u gives /home/u/box. A home of / is
    // left out, to give /box and not //box.
    std::string path = strcmp(usr_attr.home, "/") == 0 ? std::string(addr + 1)
                                                       : std::string(usr_attr.home) + (addr + 1);
    return deliver_file(state, usr_attr, path.c_str());
}

// The returned rest points into text and is not a copy, so text must outlive it. For files and
// home paths the leading character stays, as it is part of the path.
local_member local_member_kind(char *text) {
    switch (*text) {
    case '/':
        return {LOCAL_MEMBER_FILE, text};
    case '~':
        return {LOCAL_MEMBER_HOME, text};
    case '|':
        return {LOCAL_MEMBER_COMMAND, text + 1};
    }
    // sizeof counts the terminating null, hence the minus one: 9 characters are compared, without
    // regard to case, and then skipped.
    if (strncasecmp(text, include_prefix, sizeof(include_prefix) - 1) == 0)
        return {LOCAL_MEMBER_INCLUDE, text + sizeof(include_prefix) - 1};
    return {LOCAL_MEMBER_ADDRESS, text};
}

int deliver_token(LOCAL_STATE state, USER_ATTR usr_attr, TOK822 *addr) {
    vstring_ptr text(vstring_alloc(100));
    tok822_internalize(text.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    local_member member = local_member_kind(vstring_str(text.get()));
    switch (member.kind) {
    case LOCAL_MEMBER_FILE:
        return deliver_file(state, usr_attr, member.rest);
    case LOCAL_MEMBER_HOME:
        return deliver_token_home(state, usr_attr, member.rest);
    case LOCAL_MEMBER_COMMAND:
        // The type of the expansion that produced this member must have its bit in the mask; with
        // no bit in common the command is bounced, not run.
        if ((local_cmd_deliver_mask & state.msg_attr.exp_type) == 0) {
            dsb_simple(state.msg_attr.why, "5.7.1", "mail to command is restricted");
            return bounce_workaround(state);
        }
        return deliver_command(state, usr_attr, member.rest);
    case LOCAL_MEMBER_INCLUDE:
        return deliver_include(state, usr_attr, member.rest);
    case LOCAL_MEMBER_ADDRESS:
        break;
    }
    // Passes the parsed tree, not the text, so the address does not have to be parsed again.
    return deliver_resolve_tree(state, usr_attr, addr);
}

int deliver_token_string(LOCAL_STATE state, USER_ATTR usr_attr, char *string, int *addr_count) {
    TOK822 *tree = tok822_parse_limit(string, 0);
    int status = 0;
    for (TOK822 *addr = tree; addr != nullptr; addr = addr->next) {
        if (addr->type != TOK822_T_ADDRESS)
            continue;
        // Counted before delivery, so a failed member counts too; a null pointer means the caller
        // wants no count.
        if (addr_count)
            (*addr_count)++;
        // The results are or-ed together: a failure does not stop the remaining members, yet stays
        // visible in the result.
        status |= deliver_token(state, usr_attr, addr);
    }
    tok822_free_tree(tree);
    return status;
}

int deliver_token_stream(LOCAL_STATE state, USER_ATTR usr_attr, VSTREAM *fp, int *addr_count) {
    vstring_ptr buf(vstring_alloc(100));
    int status = 0;
    // Unlike the members within a line, the lines stop at the first nonzero status.
    while (status == 0 && vstring_get_nonl_bound(buf.get(), fp, var_line_limit) != VSTREAM_EOF) {
        if (*vstring_str(buf.get()) == '#')
            continue;
        status = deliver_token_string(state, usr_attr, vstring_str(buf.get()), addr_count);
    }
    // A read error also ends the loop, so it is told apart from a real end of file here and
    // deferred.
    if (vstream_ferror(fp)) {
        dsb_simple(state.msg_attr.why, "4.3.0", "error reading forwarding file: %m");
        status = local_defer(&state);
    }
    return status;
}
