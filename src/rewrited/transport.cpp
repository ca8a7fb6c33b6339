// transport.cpp - the transport table.
#include "transport.h"

#include "dict.h"
#include "events.h"
#include "mail_params.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "split_addr.h"
#include "stringops.h"

#include <cstring>
#include <string_view>

namespace {

// A changed "*" entry may go unnoticed for this long. In return, lookups that fall through to the
// wildcard normally cost no table query.
constexpr int wildcard_life_sec = 30;

// Whether parent-domain keys are written without their leading dot.
int transport_match_parent_style;

// Applies an entry (new_channel, new_nexthop) to the result. An empty
// next hop becomes rcpt_domain, or the error text for "error".
void apply_entry(std::string_view new_channel, const char *new_nexthop, const char *rcpt_domain,
                 VSTRING *channel, VSTRING *nexthop) {
    // With a transport given, the old next hop is never kept: for rcpt_domain x.y, "smtp" yields
    // smtp and x.y, while "smtp:[gw]" yields smtp and [gw].
    if (!new_channel.empty()) {
        // The view may end at a ":" rather than a null byte, so the copy is bounded by its length.
        // It must precede the "error" test, which reads the copy.
        vstring_strncpy(channel, new_channel.data(), new_channel.size());
        if (*new_nexthop != 0)
            vstring_strcpy(nexthop, new_nexthop);
        else if (strcmp(vstring_str(channel), "error") == 0)
            vstring_strcpy(nexthop, "Address is undeliverable");
        else
            vstring_strcpy(nexthop, rcpt_domain);
    } else if (*new_nexthop != 0) {
        // Only the next hop changes here; the caller's transport stays. A bare ":" reaches neither
        // branch and leaves both as they were, yet still counts as found.
        vstring_strcpy(nexthop, new_nexthop);
    }
}

// A table value is "transport:nexthop", split at the first ":".
void update_entry(const char *value, const char *rcpt_domain, VSTRING *channel, VSTRING *nexthop) {
    // Later colons belong to the next hop: "smtp:[gw]:25" gives smtp and "[gw]:25". Without a
    // colon the whole value is the transport.
    if (const char *colon = strchr(value, ':'))
        apply_entry(std::string_view(value, colon - value), colon + 1, rcpt_domain, channel,
                    nexthop);
    else
        apply_entry(value, "", rcpt_domain, channel, nexthop);
}

// One key in the tables selected by flags: 1 found (result updated), 0
// not found or failed (the list's error tells which).
int find_transport_entry(TRANSPORT_INFO *tp, const char *key, const char *rcpt_domain, int flags,
                         VSTRING *channel, VSTRING *nexthop) {
    const char *value = maps_find(tp->transport_path, key, flags);
    if (value == nullptr)
        return 0;
    update_entry(value, rcpt_domain, channel, nexthop);
    return 1;
}

// Looks "*" up with an empty recipient domain, so an entry without a next hop is cached with an
// empty one, and transport_lookup() can fill in each recipient's own domain later.
void transport_wildcard_init(TRANSPORT_INFO *tp) {
    vstring_ptr channel(vstring_alloc(10));
    vstring_ptr nexthop(vstring_alloc(10));

    // The old entry goes first, so a "*" that has vanished or now fails leaves both pointers null.
    // They are set together, so testing one is enough.
    if (tp->wildcard_channel) {
        vstring_free(tp->wildcard_channel);
        vstring_free(tp->wildcard_nexthop);
        tp->wildcard_channel = tp->wildcard_nexthop = nullptr;
    }
    if (find_transport_entry(tp, "*", "", 0, channel.get(), nexthop.get())) {
        tp->wildcard_errno = 0;
        tp->wildcard_channel = channel.release();
        tp->wildcard_nexthop = nexthop.release();
        if (msg_verbose)
            msg_info("wildcard_{chan:hop}={%s:%s}", vstring_str(tp->wildcard_channel),
                     vstring_str(tp->wildcard_nexthop));
    } else {
        // Zero here means there is no "*" entry; any other value makes the next lookup that gets
        // this far try again.
        tp->wildcard_errno = tp->transport_path->error;
    }
    tp->expire = event_time() + wildcard_life_sec;
}

} // namespace

TRANSPORT_INFO *transport_pre_init(const char *maps_name, const char *maps_value) {
    // mymalloc() runs no constructors, so every field has to be set by hand below.
    TRANSPORT_INFO *tp = static_cast<TRANSPORT_INFO *>(mymalloc(sizeof(*tp)));
    tp->transport_path = maps_create(maps_name, maps_value,
                                     DICT_FLAG_LOCK | DICT_FLAG_FOLD_FIX | DICT_FLAG_NO_REGSUB);
    tp->wildcard_channel = tp->wildcard_nexthop = nullptr;
    tp->wildcard_errno = 0;
    tp->expire = 0;
    return tp;
}

// Has to run before the first transport_lookup(). The parent style is one variable for the whole
// process, shared by all handles.
void transport_post_init(TRANSPORT_INFO *tp) {
    transport_match_parent_style = match_parent_style(VAR_TRANSPORT_MAPS);
    transport_wildcard_init(tp);
}

void transport_free(TRANSPORT_INFO *tp) {
    if (tp->transport_path)
        maps_free(tp->transport_path);
    if (tp->wildcard_channel)
        vstring_free(tp->wildcard_channel);
    if (tp->wildcard_nexthop)
        vstring_free(tp->wildcard_nexthop);
    myfree(tp);
}

int transport_lookup(TRANSPORT_INFO *tp, const char *addr, const char *rcpt_domain,
                     VSTRING *channel, VSTRING *nexthop) {
    const char *myname = "transport_lookup";
    constexpr int full = 0;
    // Partial keys skip pattern tables, whose expressions are meant for full addresses and could
    // match a fragment by accident.
    constexpr int partial = DICT_FLAG_FIXED;
    MAPS *path = tp->transport_path;

    if (*addr == 0) {
        msg_info("%s: null address - skipping table lookup", myname);
        return 0;
    }
    // The last "@" is the separator, since a local part may itself contain one.
    const char *ratsign = strrchr(addr, '@');
    if (ratsign == nullptr || ratsign[1] == 0)
        msg_panic("%s: bad address: \"%s\"", myname, addr);

    if (find_transport_entry(tp, addr, rcpt_domain, full, channel, nexthop))
        return 1;
    // A failed query ends the search here and after each later key; otherwise a more general entry
    // could win over a specific one that was merely unreachable.
    if (path->error != 0)
        return 0;

    if (*var_rcpt_delim != 0) {
        std::unique_ptr<char, free_with<myfree>> stripped(
            strip_addr(addr, nullptr, *var_rcpt_delim));
        if (stripped) {
            if (find_transport_entry(tp, stripped.get(), rcpt_domain, partial, channel, nexthop))
                return 1;
            if (path->error != 0)
                return 0;
        }
    }

    // The domain, then each parent: ".b.c" and ".c", or "b.c" and "c".
    for (const char *name = ratsign + 1; *name != 0;) {
        if (find_transport_entry(tp, name, rcpt_domain, partial, channel, nexthop))
            return 1;
        if (path->error != 0)
            return 0;
        // Stepping over a leading dot makes the search find the next one: "a.b.c", ".b.c", ".c",
        // end. Without it ".b.c" would find its own dot and loop forever.
        const char *dot = strchr(name + (*name == '.'), '.');
        if (dot == nullptr)
            break;
        name = transport_match_parent_style == MATCH_FLAG_IMPLICIT_PARENT ? dot + 1 : dot;
    }

    if (tp->wildcard_errno != 0 || event_time() > tp->expire)
        transport_wildcard_init(tp);
    if (tp->wildcard_errno != 0) {
        path->error = tp->wildcard_errno;
        return 0;
    }
    // Every query so far ended without error, so this is a plain miss.
    if (tp->wildcard_channel == nullptr)
        return 0;
    apply_entry(vstring_str(tp->wildcard_channel), vstring_str(tp->wildcard_nexthop), rcpt_domain,
                channel, nexthop);
    return 1;
}
