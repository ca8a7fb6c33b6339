// debug_peer.h - more verbose logging while talking to selected peers.
//
// The peers are those of debug_peer_list; while one is served, the
// verbose level is raised by debug_peer_level. One peer at a time.
#pragma once

// Compiles debug_peer_list (once per process; a second call panics).
void debug_peer_init(void);

// When the peer matches and no raised level is in force, raises the
// verbose level and returns 1; otherwise returns 0.
int debug_peer_check(const char *peer_name, const char *peer_addr);

// Puts back the level in force before debug_peer_check() raised it.
void debug_peer_restore(void);
