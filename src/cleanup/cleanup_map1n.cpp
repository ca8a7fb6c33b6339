// cleanup_map1n.cpp - virtual alias expansion: one address to a list of
// addresses, recursively, with limits on the size and depth.
#include "argv.h"
#include "been_here.h"
#include "cleanup.h"
#include "mail_addr_map.h"
#include "maps.h"
#include "msg.h"
#include "mymalloc.h"
#include "quote_822_local.h"
#include "scoped.h"
#include "vstring.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *EXPANSION_ERROR = "4.6.0 Alias expansion error";

using bh_ptr = std::unique_ptr<BH_TABLE, free_with<been_here_free>>;

bool seen_before(const std::vector<std::string> &visited, const char *addr) {
    for (const std::string &v : visited)
        if (strcasecmp(v.c_str(), addr) == 0)
            return true;
    return false;
}

// Expands the address at one position until it is final. Returns false
// after a failure, which the caller turns into the deferral.
bool expand_position(CLEANUP_STATE *state, ARGV *argv, ssize_t arg, MAPS *maps, int propagate,
                     BH_TABLE *filter) {
    vstring_ptr external(vstring_alloc(100));
    vstring_ptr internal(vstring_alloc(100));
    // The addresses this position held so far: coming back to one of them
    // is a loop (a -> b -> a), which ends the expansion here without error.
    std::vector<std::string> visited;

    for (int count = 0; been_here_check_fixed(filter, argv->argv[arg]) == 0; ++count) {
        if (seen_before(visited, argv->argv[arg])) {
            been_here_fixed(filter, argv->argv[arg]);
            break;
        }
        if (count >= var_virt_recur_limit) {
            msg_warn("%s: unreasonable %s map nesting for %s -- deferring delivery",
                     state->queue_id, maps->title, argv->argv[arg]);
            state->errs |= CLEANUP_STAT_DEFER;
            return false;
        }
        quote_822_local_flags(external.get(), argv->argv[arg], QUOTE_OPT_8BIT);
        ARGV *found = mail_addr_map(maps, vstring_str(external.get()), propagate);
        if (found == nullptr) {
            if (maps->error == 0)
                break;
            msg_warn("%s: %s map lookup problem for %s -- deferring delivery", state->queue_id,
                     maps->title, argv->argv[arg]);
            state->errs |= CLEANUP_STAT_WRITE;
            return false;
        }
        std::string looked_up(argv->argv[arg]);
        visited.push_back(looked_up);
        for (ssize_t i = 0; i < found->argc; ++i) {
            unquote_822_local(internal.get(), found->argv[i]);
            const char *result = vstring_str(internal.get());
            if (i == 0) {
                myfree(argv->argv[arg]);
                argv->argv[arg] = mystrdup(result);
            } else {
                argv_add(argv, result, static_cast<char *>(nullptr));
            }
            // An address that expands to itself is not expanded again.
            if (strcasecmp(looked_up.c_str(), result) == 0)
                been_here_fixed(filter, looked_up.c_str());
        }
        argv_free(found);
    }
    return true;
}

} // namespace

ARGV *cleanup_map1n_internal(CLEANUP_STATE *state, const char *addr, MAPS *maps, int propagate) {
    ARGV *argv = argv_alloc(1);
    bh_ptr filter(been_here_init(0, BH_OPT_FOLD));

    argv_add(argv, addr, static_cast<char *>(nullptr));
    argv_terminate(argv);
    for (ssize_t arg = 0; arg < argv->argc; ++arg) {
        bool ok;
        if (argv->argc > var_virt_expan_limit) {
            msg_warn("%s: unreasonable %s map expansion size for %s -- deferring delivery",
                     state->queue_id, maps->title, addr);
            state->errs |= CLEANUP_STAT_DEFER;
            ok = false;
        } else {
            ok = expand_position(state, argv, arg, maps, propagate, filter.get());
        }
        if (!ok) {
            if (state->reason)
                myfree(state->reason);
            state->reason = mystrdup(EXPANSION_ERROR);
            argv_free(argv);
            argv = argv_alloc(1);
            argv_add(argv, addr, static_cast<char *>(nullptr));
            argv_terminate(argv);
            return argv;
        }
    }
    return argv;
}
