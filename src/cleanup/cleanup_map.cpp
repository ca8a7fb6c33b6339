// cleanup_map.cpp - the one-to-one address operations: rewriting in a
// context, one-to-one table mapping and masquerading. Each works on the
// external (quoted) form; the internal and token-tree forms convert to it
// and back.
#include "argv.h"
#include "cleanup.h"
#include "mail_addr_map.h"
#include "maps.h"
#include "match_list.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_822_local.h"
#include "quote_flags.h"
#include "rewrite_clnt.h"
#include "scoped.h"
#include "stringops.h"
#include "tok822.h"
#include "vstring.h"

#include <cstring>
#include <string>

namespace {

// One-to-one lookups that keep changing the address stop here.
constexpr int MAP11_MAX_LOOKUPS = 10;

// Runs an in-place external-form operation on an internal-form address.
template <typename Op> int on_internal(VSTRING *addr, Op op) {
    // The caller's buffer is not touched while op runs: op edits a separate quoted copy, and addr
    // is overwritten from it afterwards, whether or not op reports a change.
    vstring_ptr external(vstring_alloc(100));

    quote_822_local_flags(external.get(), vstring_str(addr), QUOTE_OPT_8BIT);
    int changed = op(external.get());
    unquote_822_local(addr, vstring_str(external.get()));
    return changed;
}

// Runs an in-place external-form operation on the address under a token
// node, whose sub-list becomes the lexed result.
template <typename Op> int on_tree(TOK822 *addr, Op op) {
    vstring_ptr external(vstring_alloc(100));

    // The address is flattened to text first, because the tokens it comes from are freed a few
    // lines below.
    tok822_externalize(external.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
    int changed = op(external.get());
    if (addr->head)
        tok822_free_tree(addr->head);
    // Both ends are cleared before appending, so the freed nodes cannot be reached and the new
    // tokens start an empty list. If op leaves text without tokens, the node keeps an empty
    // sub-list.
    addr->head = addr->tail = nullptr;
    if (TOK822 *tokens = tok822_scan_limit(vstring_str(external.get()), nullptr, 0))
        tok822_sub_append(addr, tokens);
    return changed;
}

} // namespace

int cleanup_rewrite_external(const char *context, VSTRING *result, const char *addr) {
    // The copy serves as the "before" value of the comparison and as input that stays intact when
    // addr points into result, which the call overwrites. The comparison is case-sensitive, so a
    // change of case alone counts as a change.
    std::string original(addr);

    rewrite_clnt(context, original.c_str(), result);
    return original != vstring_str(result);
}

int cleanup_rewrite_internal(const char *context, VSTRING *result, const char *addr) {
    vstring_strcpy(result, addr);
    return on_internal(result, [&](VSTRING *ext) {
        // The same buffer is input and output here, so the text is copied before the rewrite
        // writes over it.
        std::string in(vstring_str(ext));
        return cleanup_rewrite_external(context, ext, in.c_str());
    });
}

int cleanup_rewrite_tree(const char *context, TOK822 *addr) {
    return on_tree(addr, [&](VSTRING *ext) {
        std::string in(vstring_str(ext));
        return cleanup_rewrite_external(context, ext, in.c_str());
    });
}

// Looks the address up again after each replacement, until there is no entry or the entry gives
// the same address apart from case. The return value covers all rounds: with a -> b and no entry
// for b it is 1.
int cleanup_map11_external(CLEANUP_STATE *state, VSTRING *addr, MAPS *maps, int propagate) {
    int changed = 0;

    for (int lookups = 0; lookups < MAP11_MAX_LOOKUPS; ++lookups) {
        ARGV *found = mail_addr_map(maps, vstring_str(addr), propagate);
        if (found == nullptr) {
            // A null result means either "no entry" or "lookup failed"; maps->error tells them
            // apart. After a failure the address keeps what earlier rounds produced, and the error
            // flag carries the failure.
            if (maps->error) {
                msg_warn("%s: %s map lookup problem for %s", state->queue_id, maps->title,
                         vstring_str(addr));
                state->errs |= CLEANUP_STAT_WRITE;
            }
            return changed;
        }
        if (found->argc > 1)
            msg_warn("%s: multi-valued %s entry for %s", state->queue_id, maps->title,
                     vstring_str(addr));
        const char *result = found->argv[0];
        // Both comparisons need the old address, so they come before the copy. With joe -> Joe the
        // address is replaced and changed is 1, but the loop ends, since another lookup could go
        // on with case changes only.
        bool same_ignoring_case = strcasecmp(result, vstring_str(addr)) == 0;
        if (strcmp(result, vstring_str(addr)) != 0)
            changed = 1;
        // result points into found, so it must be copied before found is freed.
        vstring_strcpy(addr, result);
        argv_free(found);
        if (same_ignoring_case)
            return changed;
    }
    // Reached when ten lookups in a row each gave a different address. The last result stays in
    // place and no error flag is set.
    msg_warn("%s: unreasonable %s map nesting for %s", state->queue_id, maps->title,
             vstring_str(addr));
    return changed;
}

int cleanup_map11_internal(CLEANUP_STATE *state, VSTRING *addr, MAPS *maps, int propagate) {
    return on_internal(
        addr, [&](VSTRING *ext) { return cleanup_map11_external(state, ext, maps, propagate); });
}

int cleanup_map11_tree(CLEANUP_STATE *state, TOK822 *addr, MAPS *maps, int propagate) {
    return on_tree(
        addr, [&](VSTRING *ext) { return cleanup_map11_external(state, ext, maps, propagate); });
}

int cleanup_masquerade_external(CLEANUP_STATE *state, VSTRING *addr, ARGV *masq_domains) {
    // The last '@' is taken, because a quoted local part may contain one itself.
    char *at = strrchr(vstring_str(addr), '@');
    if (at == nullptr)
        return 0;
    std::string domain(at + 1);

    if (cleanup_masq_exceptions) {
        std::string local(vstring_str(addr), at - vstring_str(addr));
        // The exceptions are matched against a lowercased copy of the local part; the case in addr
        // is kept.
        lowercase(local.data());
        int match = match_list_match(cleanup_masq_exceptions, local.c_str());
        if (cleanup_masq_exceptions->error) {
            msg_info("%s: %s lookup error -- deferring delivery", state->queue_id,
                     "masquerade_exceptions");
            state->errs |= CLEANUP_STAT_WRITE;
            return 0;
        }
        if (match)
            return 0;
    }
    // The first entry that matches decides, so a specific entry such as "!sub.example.com" has to
    // come before "example.com".
    for (char **cpp = masq_domains->argv; *cpp; ++cpp) {
        const char *entry = *cpp;
        bool negated = false;
        // Each '!' flips the meaning, so "!!example.com" acts like "example.com". An entry of only
        // '!' characters is skipped.
        for (; *entry == '!'; ++entry)
            negated = !negated;
        if (*entry == 0)
            continue;
        size_t entry_len = strlen(entry);
        // A domain equal to the entry is already in its final form, negated or not, and ends the
        // search.
        if (strcasecmp(entry, domain.c_str()) == 0)
            return 0;
        // The size test keeps the index from going below zero, and the dot test limits matches to
        // whole labels. For "host.example.com" (16) and "example.com" (11), position 16 - 11 - 1 =
        // 4 holds the dot; "myexample.com" has 'y' at position 1 and does not match.
        if (domain.size() > entry_len && domain[domain.size() - entry_len - 1] == '.' &&
            strcasecmp(domain.c_str() + domain.size() - entry_len, entry) == 0) {
            if (negated)
                return 0;
            if (msg_verbose)
                msg_info("masquerade: %s -> %s", domain.c_str(), entry);
            // The text is cut just after the '@' and the entry appended, in the entry's own
            // spelling. The at pointer is not used after the append, which may move the buffer.
            vstring_truncate(addr, at + 1 - vstring_str(addr));
            vstring_strcat(addr, entry);
            return 1;
        }
    }
    return 0;
}

int cleanup_masquerade_internal(CLEANUP_STATE *state, VSTRING *addr, ARGV *masq_domains) {
    return on_internal(
        addr, [&](VSTRING *ext) { return cleanup_masquerade_external(state, ext, masq_domains); });
}

int cleanup_masquerade_tree(CLEANUP_STATE *state, TOK822 *addr, ARGV *masq_domains) {
    return on_tree(
        addr, [&](VSTRING *ext) { return cleanup_masquerade_external(state, ext, masq_domains); });
}
