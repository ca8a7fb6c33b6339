// dispatch.cpp - per-recipient dispatch of the local delivery agent: the
// duplicate and loop checks, alias, forward file, mailbox and unknown user.
#include "bounce.h"
#include "canon_addr.h"
#include "deliver_request.h"
#include "dict.h"
#include "local.h"
#include "mac_parse.h"
#include "mail_addr.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "maps.h"
#include "msg.h"
#include "mymalloc.h"
#include "mypwd.h"
#include "scoped.h"
#include "set_eugid.h"
#include "split_addr.h"
#include "stringops.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes one recipient through local delivery. deliver_recipient checks for duplicates and loops
// and splits the address; deliver_switch then tries alias, forward file, mailbox and unknown user
// until one of them takes the recipient. State and user attributes are passed by value along that
// path, so changes flow down to nested steps and not back up. Their pointers refer to strings in
// the calling frames, which therefore must live until the nested delivery returns. The duplicate
// filter is shared by all steps, and lookup tables stay open in statics.
const char *or_null(const char *s) {
    return s && *s ? s : "null";
}

// Opened at first use.
MAPS *open_maps(MAPS **maps, const char *title, const char *names, int flags) {
    // An empty list of names leaves the pointer null, which find_in takes as "not found".
    if (*maps == nullptr && *names)
        *maps = maps_create(title, names, flags);
    return *maps;
}

// Looks key up in a table list that may be empty: 1 found, 0 not, -1 error.
int find_in(MAPS *maps, const char *key, const char **result) {
    if (maps == nullptr)
        return 0;
    *result = maps_find(maps, key, 0);
    if (*result)
        return 1;
    return maps->error ? -1 : 0;
}

// Hands the recipient to another transport ("service[:nexthop]").
int pass_to_transport(LOCAL_STATE *state, const char *transport) {
    // Splits at the first colon only: "lmtp:host:24" gives service "lmtp" and next hop "host:24".
    // With no colon, or nothing after it, the request keeps its own next hop.
    DELIVER_ATTR *attr = &state->msg_attr;
    std::string service(transport);
    std::string nexthop;
    if (size_t colon = service.find(':'); colon != std::string::npos) {
        nexthop = service.substr(colon + 1);
        service.resize(colon);
    }
    // The copy handed on carries offset -1 in place of the queue file position; the real offset
    // stays here for deliver_completed.
    RECIPIENT rcpt = attr->rcpt;
    rcpt.offset = -1;
    // The next hop lent to the request lives in a local string, so the old pointer must be back
    // before this function returns.
    char *saved_nexthop = state->request->nexthop;
    if (!nexthop.empty())
        state->request->nexthop = nexthop.data();
    int status = deliver_pass(MAIL_CLASS_PRIVATE, service.c_str(), state->request, &rcpt);
    state->request->nexthop = saved_nexthop;
    // The recipient is marked done only after success and only if the request asks for it;
    // otherwise it stays open for another attempt.
    if (status == 0 && (state->request->flags & DELIVER_FLAG_MARK_DONE))
        deliver_completed(attr->fp, attr->rcpt.offset);
    return status;
}

int defer_simple(LOCAL_STATE *state, const char *status, const char *text) {
    dsb_simple(state->msg_attr.why, status, "%s", text);
    return local_defer(state);
}

// Transport maps, then the single transport: yes when one took the recipient.
int try_transport(LOCAL_STATE *state, MAPS **maps, const char *title, const char *names,
                  const char *fallback, int *statusp) {
    const char *result = nullptr;
    // A lookup error defers the recipient and does not fall through to the single transport, which
    // could send the mail to the wrong place.
    switch (find_in(open_maps(maps, title, names, DICT_FLAG_LOCK | DICT_FLAG_NO_REGSUB),
                    state->msg_attr.user, &result)) {
    case 1:
        *statusp = pass_to_transport(state, result);
        return 1;
    case -1:
        *statusp = defer_simple(state, "4.3.0", "table lookup failure");
        return 1;
    }
    if (*fallback) {
        *statusp = pass_to_transport(state, fallback);
        return 1;
    }
    return 0;
}

// 1 found, 0 unknown, -1 lookup error (deferred, status stored).
// A mailbox command with $name references expanded; their values come
// from the sender and reach a shell, so only the filter's characters pass.
int run_mailbox_command(LOCAL_STATE state, USER_ATTR usr_attr, const char *param,
                        const char *command) {
    vstring_ptr expanded(vstring_alloc(100));
    // The result is a set of bits, so the parse failure is tested by mask. It defers the mail and
    // the command is not run.
    if (local_expand(expanded.get(), command, &state, &usr_attr, var_cmd_exp_filter) &
        MAC_PARSE_FAILED) {
        msg_warn("bad parameter value syntax for %s: %s", param, command);
        return defer_simple(&state, "4.3.5", "mail system configuration error");
    }
    return deliver_command(state, usr_attr, vstring_str(expanded.get()));
}

// On success *pw belongs to the caller, who frees it with mypwfree. An account that does not exist
// is not an error: *pw is null and the result is 0.
int lookup_user(LOCAL_STATE *state, struct mypasswd **pw, int *statusp) {
    errno = 0;
    if (mypwnam_err(state->msg_attr.user, pw) != 0) {
        msg_warn("error looking up passwd info for %s: %m", state->msg_attr.user);
        *statusp = defer_simple(state, "4.0.0", "user lookup error");
        return -1;
    }
    return *pw != nullptr;
}

} // namespace

// Copies the account's strings into this object and points usr_attr at the copies. The passwd
// entry may then be freed, but this object must outlive usr_attr and every copy of it, since those
// share the pointers.
void local_rights::assign(USER_ATTR *usr_attr, const struct mypasswd *pw) {
    home = pw->pw_dir;
    logname = pw->pw_name;
    shell = pw->pw_shell;
    usr_attr->uid = pw->pw_uid;
    usr_attr->gid = pw->pw_gid;
    usr_attr->home = home.data();
    usr_attr->logname = logname.data();
    usr_attr->shell = shell.data();
}

// Offset -1 stands for "no position", as 0 would be a real one. The why buffer is allocated here
// and must be given back through deliver_attr_free.
void deliver_attr_init(DELIVER_ATTR *attrp) {
    *attrp = DELIVER_ATTR{};
    attrp->offset = -1;
    attrp->why = dsb_create();
}

// Many fields are unset early in a delivery, and a null pointer must not reach "%s", hence
// or_null.
void deliver_attr_dump(DELIVER_ATTR *attrp) {
    msg_info("level: %d", attrp->level);
    msg_info("path: %s", or_null(attrp->queue_name));
    msg_info("queue_id: %s", or_null(attrp->queue_id));
    msg_info("offset: %ld", attrp->offset);
    msg_info("sender: %s", or_null(attrp->sender));
    msg_info("recipient: %s", or_null(attrp->rcpt.address));
    msg_info("domain: %s", or_null(attrp->domain));
    msg_info("local: %s", or_null(attrp->local));
    msg_info("user: %s", or_null(attrp->user));
    msg_info("extension: %s", or_null(attrp->extension));
    msg_info("unmatched: %s", or_null(attrp->unmatched));
    msg_info("owner: %s", or_null(attrp->owner));
    msg_info("delivered: %s", or_null(attrp->delivered));
    msg_info("relay: %s", or_null(attrp->relay));
    msg_info("exp_type: %d", attrp->exp_type);
    msg_info("exp_from: %s", or_null(attrp->exp_from));
}

// Releases only why; the other pointers are not freed here. Clearing why keeps a stale pointer
// from lingering in the structure.
void deliver_attr_free(DELIVER_ATTR *attrp) {
    dsb_free(attrp->why);
    attrp->why = nullptr;
}

int deliver_recipient(LOCAL_STATE state, USER_ATTR usr_attr) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    const char *address = attr.rcpt.address;

    // The nesting level is part of the key, so only a repeat of the address at the same depth is
    // dropped, and it counts as delivered.
    if (been_here(state.dup_filter, "recipient %d %s", state.level, address))
        return 0;
    // Finding the address in the loop information means this message has been delivered to it
    // before and has come back.
    if (delivered_hdr_find(state.loop_info, address)) {
        dsb_simple(attr.why, "5.4.6", "mail forwarding loop for %s", address);
        return bounce_workaround(state);
    }
    if (attr.delivered == nullptr)
        attr.delivered = address;

    // Works on a lower-case copy, leaving rcpt.address as it was written. The split is at the last
    // "@", so "a@b@c" has local part "a@b" and domain "c".
    std::string local(address);
    lowercase(local.data());
    std::string domain;
    if (size_t at = local.rfind('@'); at != std::string::npos) {
        domain = local.substr(at + 1);
        local.resize(at);
        attr.domain = domain.data();
    } else {
        msg_warn("no @ in recipient address: %s", address);
        attr.domain = nullptr;
    }
    // With "+" as delimiter, "joe+lists" gives user "joe" and extension "lists", while local keeps
    // the full "joe+lists" for the first alias lookup.
    std::string user(local);
    attr.extension = nullptr;
    if (*var_rcpt_delim)
        attr.extension = split_addr(user.data(), *var_rcpt_delim);
    // The split leaves a NUL inside the buffer. Without the resize the string would still count
    // nine characters for "joe+lists", and copying it to local would carry the tail along.
    user.resize(strlen(user.c_str()));
    std::string extension(attr.extension ? attr.extension : "");
    attr.extension = attr.extension ? extension.data() : nullptr;
    // An extension may end up in a file name, where a slash would lead to another directory. It is
    // dropped and delivery goes on as if only the user had been addressed.
    if (attr.extension && strchr(attr.extension, '/')) {
        msg_warn("%s: address with illegal extension: %s", attr.queue_id, local.c_str());
        attr.extension = nullptr;
        local = user;
    }
    // Taken last, because the assignment to local above may have moved its buffer.
    attr.local = local.data();
    attr.user = user.data();
    attr.unmatched = attr.extension;

    if (user.empty()) {
        dsb_simple(attr.why, "5.1.3", "null username in \"%s\"", address);
        return bounce_workaround(state);
    }
    // The strings declared above stay alive during this call, which uses them through the pointers
    // in attr.
    return deliver_switch(state, usr_attr);
}

int deliver_switch(LOCAL_STATE state, USER_ATTR usr_attr) {
    DELIVER_ATTR &attr = state.msg_attr;
    int status = 0;
    state.level++;

    // A leading backslash asks for the mailbox directly: "\joe" skips aliases and the forward
    // file. The mark is removed from address, local and user, so that later steps see "joe".
    if (*attr.rcpt.address == '\\') {
        std::string address(attr.rcpt.address + 1);
        attr.rcpt.address = address.c_str();
        if (*attr.local == '\\')
            attr.local++;
        if (*attr.user == '\\')
            attr.user++;
        if (deliver_mailbox(state, usr_attr, &status) == 0)
            status = deliver_unknown(state, usr_attr);
        return status;
    }
    // The full local part is tried first, and if it matches, the extension has been used up, so
    // nothing counts as unmatched.
    attr.unmatched = nullptr;
    if (deliver_alias(state, usr_attr, attr.local, &status))
        return status;
    if (attr.extension) {
        // When only the bare user matches, the extension is passed along to the alias members only
        // if this option is set; otherwise unmatched is still null from above.
        if (local_ext_prop_mask & LOCAL_EXT_PROP_ALIAS)
            attr.unmatched = attr.extension;
        if (deliver_alias(state, usr_attr, attr.user, &status))
            return status;
        // From here on the extension counts as unmatched whatever the alias option says.
        attr.unmatched = attr.extension;
    }
    // A recipient with an owner other than the user goes to deliver_indirect before any step that
    // uses the user's own files; the same holds for members of an include list.
    if (attr.owner != nullptr && strcasecmp(attr.owner, attr.user) != 0)
        return deliver_indirect(state);
    if (attr.exp_type == EXPAND_TYPE_INCL)
        return deliver_indirect(state);
    // Defers mail while an existing user's home directory cannot be reached. A name without an
    // account passes this check and is left to the later steps.
    if (var_require_home) {
        struct mypasswd *pw = nullptr;
        if (lookup_user(&state, &pw, &status) < 0)
            return status;
        if (pw != nullptr) {
            struct stat st;
            set_eugid(pw->pw_uid, pw->pw_gid);
            // The check runs under the user's ids, since access can differ from that of the agent.
            // The error is saved because restoring the ids may change errno, and it is put back
            // for "%m" below.
            int err = stat(pw->pw_dir, &st) < 0 ? errno : 0;
            local_restore_ids();
            if (err) {
                errno = err;
                // The text uses pw_dir, so the entry is freed only after this call.
                dsb_simple(attr.why, "4.3.0", "cannot access home directory %s: %m", pw->pw_dir);
                mypwfree(pw);
                return local_defer(&state);
            }
            mypwfree(pw);
        }
    }
    if (deliver_dotforward(state, usr_attr, &status))
        return status;
    if (deliver_mailbox(state, usr_attr, &status))
        return status;
    return deliver_unknown(state, usr_attr);
}

// Returns 0 only when the user has no account, which sends the caller on to deliver_unknown. Every
// other outcome, failures included, returns 1 with the status in *statusp.
int deliver_mailbox(LOCAL_STATE state, USER_ATTR usr_attr, int *statusp) {
    static MAPS *transp_maps;
    static MAPS *cmd_maps;
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    if (been_here(state.dup_filter, "mailbox %s", attr.local)) {
        *statusp = 0;
        return 1;
    }
    // Transports come before the account lookup, so they can take mail for users who have no
    // account on this system.
    if (try_transport(&state, &transp_maps, "mailbox_transport_maps", var_mbox_transp_maps,
                      var_mailbox_transport, statusp))
        return 1;

    struct mypasswd *pw = nullptr;
    switch (lookup_user(&state, &pw, statusp)) {
    case -1:
        return 1;
    case 0:
        return 0;
    }
    // Holds the strings that usr_attr points to and the home used for the path below, so it lives
    // to the end of this function.
    local_rights rights;
    rights.assign(&usr_attr, pw);
    mypwfree(pw);

    const char *command = nullptr;
    // A per-user command wins over the general one, and either wins over the mailbox settings
    // further down. A table error defers and does not fall back to them.
    switch (find_in(
        open_maps(&cmd_maps, "mailbox_command_maps", var_mbox_cmd_maps,
                  DICT_FLAG_LOCK | DICT_FLAG_NO_REGSUB | DICT_FLAG_NO_PROXY | DICT_FLAG_NO_UNAUTH),
        attr.user, &command)) {
    case 1:
        *statusp = run_mailbox_command(state, usr_attr, "mailbox_command_maps", command);
        return 1;
    case -1:
        *statusp = defer_simple(&state, "4.3.0", "table lookup failure");
        return 1;
    }
    if (*var_mailbox_command) {
        *statusp = run_mailbox_command(state, usr_attr, "mailbox_command", var_mailbox_command);
        return 1;
    }
    size_t home_len = strlen(var_home_mailbox);
    // A trailing slash selects maildir format: with home "/home/joe" and the setting "Maildir/"
    // the path is "/home/joe/Maildir/". Without the slash, delivery goes to deliver_mailbox_file
    // at the end.
    if (home_len > 0 && var_home_mailbox[home_len - 1] == '/') {
        std::string path = rights.home + "/" + var_home_mailbox;
        *statusp = deliver_maildir(state, usr_attr, path.c_str());
        return 1;
    }
    size_t spool_len = strlen(var_mail_spool_dir);
    // The spool directory counts only when no home mailbox is set. "/var/mail/" then gives
    // "/var/mail/joe/" for the user joe.
    if (home_len == 0 && spool_len > 0 && var_mail_spool_dir[spool_len - 1] == '/') {
        std::string path = std::string(var_mail_spool_dir) + attr.user + "/";
        *statusp = deliver_maildir(state, usr_attr, path.c_str());
        return 1;
    }
    *statusp = deliver_mailbox_file(state, usr_attr);
    return 1;
}

// Last resort for a name without an account: a fallback transport, then the luser relay, then a
// bounce with 5.1.1. The two system addresses are the exception and are discarded.
int deliver_unknown(LOCAL_STATE state, USER_ATTR usr_attr) {
    static MAPS *fallback_maps;
    DELIVER_ATTR &attr = state.msg_attr;
    int status = 0;
    state.level++;

    // The literal prefix keeps these keys apart from the "mailbox" and "recipient" entries in the
    // same filter.
    if (been_here(state.dup_filter, "%s %s", "deliver_unknown", attr.local))
        return 0;
    if (try_transport(&state, &fallback_maps, "fallback_transport_maps", var_fbck_transp_maps,
                      var_fallback_transport, &status))
        return status;
    if (*var_luser_relay) {
        attr.unmatched = nullptr;
        vstring_ptr expansion(vstring_alloc(100));
        // The local part is the sender's choice: it must not pick the
        // destination, so no address or route punctuation comes through.
        std::string filter;
        for (const char *cp = var_fwd_exp_filter; *cp; cp++)
            if (!strchr("@%!,:", *cp))
                filter += *cp;
        local_expand(expansion.get(), var_luser_relay, &state, &usr_attr, filter.c_str());
        return deliver_resolve_addr(state, usr_attr, vstring_str(expansion.get()));
    }
    // Without an alias for these addresses the mail is logged and dropped with a success status. A
    // bounce could produce further mail for the same undeliverable address.
    if (strcasecmp(attr.local, MAIL_ADDR_MAIL_DAEMON) == 0 ||
        strcasecmp(attr.local, MAIL_ADDR_POSTMASTER) == 0) {
        msg_warn("required alias not found: %s", attr.local);
        return local_sent(&state, "2.0.0", "discarded");
    }
    dsb_simple(attr.why, "5.1.1", "unknown user: \"%s\"", attr.local);
    return bounce_workaround(state);
}

// Sends the failure report to the alias's owner if an "owner-" entry exists, and otherwise bounces
// in the usual way. Callers fill attr.why beforehand, as both paths report from it.
int bounce_workaround(LOCAL_STATE state) {
    DELIVER_ATTR &attr = state.msg_attr;
    if (var_ownreq_special && alias_maps != nullptr) {
        // The name is built from the recipient address, extension included: "staff+x@example" is
        // first looked up as "owner-staff+x".
        std::string local(attr.rcpt.address);
        if (size_t at = local.rfind('@'); at != std::string::npos)
            local.resize(at);
        std::string owner_name = "owner-" + local;
        const char *owner = maps_find(alias_maps, owner_name.c_str(), 0);
        // Only a clean miss leads to the second try without the extension, "owner-staff"; after a
        // table error the recipient is deferred below.
        if (owner == nullptr && alias_maps->error == 0 && attr.extension != nullptr) {
            char *ext = nullptr;
            char *stripped = strip_addr(local.c_str(), &ext, *var_rcpt_delim);
            myfree(ext);
            if (stripped) {
                // The stored name changes too, because it serves as the report address when
                // var_expand_owner is off.
                owner_name = std::string("owner-") + stripped;
                myfree(stripped);
                owner = maps_find(alias_maps, owner_name.c_str(), 0);
            }
        }
        // Covers both lookups: while the owner cannot be determined, nobody is sent a report.
        if (alias_maps->error != 0)
            return local_defer(&state);
        if (owner != nullptr) {
            vstring_ptr canon(vstring_alloc(100));
            canon_addr_internal(canon.get(), var_expand_owner ? owner : owner_name.c_str());
            // This path calls bounce_one itself and not local_bounce, so the action is set here
            // before why is turned into the report.
            vstring_strcpy(attr.why->action, "failed");
            return bounce_one(state.request->flags & DELIVER_TRACE_FLAGS, attr.queue_name,
                              attr.queue_id, attr.encoding, vstring_str(canon.get()),
                              attr.dsn_envid, attr.dsn_ret, &attr.msg_stats, &attr.rcpt, attr.relay,
                              dsb_dsn(attr.why));
        }
    }
    return local_bounce(&state);
}
