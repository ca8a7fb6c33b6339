// debug_peer.cpp - more verbose logging for selected peers.
#include "debug_peer.h"

#include "mail_params.h"
#include "match_list.h"
#include "match_parent_style.h"
#include "msg.h"

namespace {

bool initialized;
MATCH_LIST *debug_peer_list;
int saved_level = -1; // the level to restore; -1 while none is raised

} // namespace

void debug_peer_init(void) {
    const char *myname = "debug_peer_init";

    if (initialized)
        msg_panic("%s: repeated call", myname);
    // The configuration parameters must be loaded before this call.
    if (var_debug_peer_list == nullptr)
        msg_panic("%s: uninitialized %s", myname, VAR_DEBUG_PEER_LIST);
    if (var_debug_peer_level <= 0)
        msg_fatal("%s: %s <= 0", myname, VAR_DEBUG_PEER_LEVEL);
    initialized = true;
    // An empty setting leaves the list null, and debug_peer_check then matches no peer. The two
    // match functions go with the name and address arguments, in that order.
    if (*var_debug_peer_list != 0)
        debug_peer_list =
            match_list_init(match_parent_style(VAR_DEBUG_PEER_LIST) | MATCH_FLAG_ERROR_RETURN,
                            var_debug_peer_list, 2, match_hostname, match_hostaddr);
}

int debug_peer_check(const char *peer_name, const char *peer_addr) {
    // A second match while the level is raised returns 0, so the increase is not added twice and
    // the saved level is not overwritten.
    if (debug_peer_list != nullptr && saved_level < 0 &&
        match_list_match(debug_peer_list, peer_name, peer_addr)) {
        saved_level = msg_verbose;
        msg_verbose += var_debug_peer_level;
        return 1;
    }
    return 0;
}

void debug_peer_restore(void) {
    // A call with nothing raised does nothing, so callers may restore unconditionally.
    if (saved_level >= 0) {
        msg_verbose = saved_level;
        saved_level = -1;
    }
}
