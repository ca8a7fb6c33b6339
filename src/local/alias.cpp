// alias.cpp - alias lookup: the members of an alias, with the rights of
// the alias table's owner and an optional owner- list.
#include "canon_addr.h"
#include "dict.h"
#include "dsn_mask.h"
#include "local.h"
#include "mail_params.h"
#include "maps.h"
#include "msg.h"
#include "mypwd.h"
#include "scoped.h"
#include "trace.h"

#include <cerrno>
#include <string>
#include <strings.h>

namespace {

// Searches the alias tables for a local name and delivers to the members of the first match.
// deliver_alias picks the table, alias_rights turns the table's owner into user rights, and
// expand_alias settles the sender and the notification settings before deliver_token_string
// handles the members. State and rights are passed by value on the way, so the changes reach the
// members but not the caller. deliver_alias returns whether the name was dealt with; the delivery
// status travels through statusp.
int defer_alias(LOCAL_STATE &state, const char *status, const char *text) {
    dsb_simple(state.msg_attr.why, status, "%s", text);
    return local_defer(&state);
}

// The owner's account becomes the rights; -1 when the owner is unknown or
// cannot be found (deferred, status stored).
int alias_rights(LOCAL_STATE &state, DICT *dict, USER_ATTR *usr_attr, local_rights *keep,
                 int *statusp) {
    switch (dict->owner.status) {
    // No account stands behind a trusted table, so the rights the caller came with are wiped, not
    // kept.
    case DICT_OWNER_TRUSTED:
        *usr_attr = USER_ATTR{};
        return 0;
    case DICT_OWNER_UNKNOWN:
        msg_warn("%s: no owner UID for alias database %s", state.msg_attr.queue_id, dict->name);
        *statusp = defer_alias(state, "4.3.0", "mail system configuration error");
        return -1;
    }
    struct mypasswd *pw = nullptr;
    // Clearing errno lets the code below tell a lookup failure, which sets it, from an account
    // that does not exist.
    errno = 0;
    if (mypwuid_err(dict->owner.uid, &pw) != 0 || pw == nullptr) {
        if (errno)
            msg_warn("cannot find alias database owner for %s: %m", dict->name);
        else
            msg_warn("cannot find alias database owner for %s", dict->name);
        *statusp = defer_alias(state, "4.3.0", "cannot find alias database owner");
        return -1;
    }
    // The strings are copied into keep, so the passwd entry can be freed at once; usr_attr then
    // points into keep.
    keep->assign(usr_attr, pw);
    mypwfree(pw);
    return 0;
}

// The members of the alias found in dict with the value expansion.
int expand_alias(LOCAL_STATE state, USER_ATTR usr_attr, DICT *dict, const char *name,
                 const char *expansion) {
    DELIVER_ATTR &attr = state.msg_attr;
    int status = 0;
    // The table's answer lives only until its next lookup.
    std::string value(expansion);
    // An address check ends here: it reports the alias and delivers to no member, whatever the
    // table's owner is.
    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "aliased to %s", expansion);
    attr.exp_type = EXPAND_TYPE_ALIAS;
    // Must outlive the delivery below, because usr_attr points into its strings.
    local_rights keep;
    if (alias_rights(state, dict, &usr_attr, &keep, &status) < 0)
        return status;

    // Declared outside the block because attr.owner and attr.sender point into this buffer until
    // the members are delivered.
    vstring_ptr canon_owner;
    bool owner_found = false;
    // For the alias "staff" this looks up "owner-staff" in all alias tables. If found, the sender
    // becomes the looked-up value or, without var_expand_owner, the name "owner-staff" itself.
    if (var_ownreq_special) {
        std::string owner_name = std::string("owner-") + name;
        const char *owner = maps_find(alias_maps, owner_name.c_str(), 0);
        if (alias_maps->error)
            return defer_alias(state, "4.3.0", "alias database unavailable");
        if (owner != nullptr) {
            canon_owner.reset(vstring_alloc(10));
            canon_addr_internal(canon_owner.get(), var_expand_owner ? owner : owner_name.c_str());
            attr.owner = attr.sender = vstring_str(canon_owner.get());
            owner_found = true;
        }
    }
    if (!owner_found && var_reset_owner)
        attr.owner = nullptr;
    if (!var_frozen_delivered)
        attr.delivered = attr.rcpt.address;

    RECIPIENT saved_rcpt = attr.rcpt;
    char *saved_envid = attr.dsn_envid;
    int saved_ret = attr.dsn_ret;
    // Success is reported once, for the alias, so members must not report it again. SUCCESS alone
    // becomes NEVER, as clearing the bit would leave zero, which is no request at all; SUCCESS
    // with FAILURE becomes FAILURE.
    int notify = attr.rcpt.dsn_notify;
    if (notify == DSN_NOTIFY_SUCCESS)
        attr.rcpt.dsn_notify = DSN_NOTIFY_NEVER;
    else
        attr.rcpt.dsn_notify &= ~DSN_NOTIFY_SUCCESS;
    // The members' mail now has another sender, so the original sender's envelope id and recipient
    // details are not passed on.
    if (owner_found) {
        attr.dsn_envid = const_cast<char *>("");
        attr.dsn_ret = 0;
        attr.rcpt.dsn_orcpt = "";
        attr.rcpt.orig_addr = "";
    }
    int addr_count = 0;
    status = deliver_token_string(state, usr_attr, value.data(), &addr_count);
    // An entry without any address is deferred; otherwise the message would vanish with a good
    // status.
    if (addr_count == 0) {
        msg_warn("no recipient in alias lookup result for %s", name);
        return defer_alias(state, "4.3.0", "alias database unavailable");
    }
    // Tests the saved value, as the recipient's own was changed above. The original settings go
    // back first so that the trace record describes the alias as it was addressed.
    if (notify & DSN_NOTIFY_SUCCESS) {
        attr.rcpt = saved_rcpt;
        attr.dsn_envid = saved_envid;
        attr.dsn_ret = saved_ret;
        dsb_update(attr.why, "2.0.0", owner_found ? "delivered" : "expanded", nullptr, nullptr,
                   nullptr, nullptr, "alias expanded");
        trace_append(state.request->flags & DELIVER_TRACE_FLAGS, attr.queue_id, &attr.msg_stats,
                     &attr.rcpt, attr.relay, dsb_dsn(attr.why));
    }
    return status;
}

} // namespace

int deliver_alias(LOCAL_STATE state, USER_ATTR usr_attr, char *name, int *statusp) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;
    // An alias that lists itself is not expanded twice: for "bob: bob, joe" the inner "bob"
    // returns 0 and can go on to a mailbox.
    if (attr.exp_from != nullptr && strcasecmp(attr.exp_from, name) == 0)
        return 0;
    // Longer loops, such as a to b and back to a, get past the test above and are stopped by
    // depth.
    if (state.level > 100) {
        msg_warn("alias database loop for %s", name);
        dsb_simple(attr.why, "5.4.6", "alias database loop for %s", name);
        *statusp = bounce_workaround(state);
        return 1;
    }
    attr.exp_from = name;
    if (alias_maps == nullptr)
        return 0;
    // Each table is asked directly, not through maps_find, because the rights depend on the owner
    // of the very table that answers.
    for (char **map_name = alias_maps->argv->argv; *map_name; ++map_name) {
        DICT *dict = dict_handle(*map_name);
        if (dict == nullptr)
            msg_panic("deliver_alias: dictionary not found: %s", *map_name);
        const char *expansion = dict->lookup(dict, name);
        if (expansion != nullptr) {
            *statusp = expand_alias(state, usr_attr, dict, name, expansion);
            return 1;
        }
        // A failing table ends the search, since an answer from a later one might be the wrong
        // alias.
        if (dict->error != 0) {
            msg_warn("%s:%s: lookup of '%s' failed", dict->type, dict->name, name);
            *statusp = defer_alias(state, "4.3.0", "alias database unavailable");
            return 1;
        }
    }
    return 0;
}
