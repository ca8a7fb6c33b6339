// anvil_remote.h - per-identity connection counts and event rates, and
// the largest values seen, for the counting service.
//
// An identity is created by its first event and removed one time unit
// after its last connection ended (an event-loop timer). Each client
// connection of the service stands for at most one remote connection:
// its ANVIL_LOCAL names the identity it counts.
#pragma once

#include <ctime>

struct ANVIL_REMOTE {
    char *ident;
    int count; // connections open now
    int rate;  // connections in the current time unit
    int mail;  // messages in the current time unit
    int rcpt;  // recipients in the current time unit
    int ntls;  // new TLS sessions in the current time unit
    time_t start;
};

struct ANVIL_LOCAL {
    ANVIL_REMOTE *anvil_remote; // the identity this connection counts, or null
};

// Largest values seen since they were last logged.
struct ANVIL_MAX {
    int value;
    char *ident;
    time_t when;
};

// The counters that events raise, and their largest values.
enum class anvil_counter { conn_rate, conn_count, mail_rate, rcpt_rate, ntls_rate };

// Creates the identity table; rates reset after time_unit_sec.
void anvil_remote_init(int time_unit_sec);

// The identity, or null. Not owned by the caller.
ANVIL_REMOTE *anvil_remote_find(const char *ident);

// Counts a new connection of ident over the client connection local;
// the identity that local counted before, if any, is released first.
ANVIL_REMOTE *anvil_remote_connect(ANVIL_LOCAL *local, const char *ident);

// Raises a rate counter (mail, rcpt or ntls) of ident, creating and
// counting the identity as a connection when it is new. Returns the new
// value.
int anvil_remote_event(ANVIL_LOCAL *local, const char *ident, anvil_counter counter);

// Ends the connection that local counts, when it counts ident.
void anvil_remote_disconnect(ANVIL_LOCAL *local, const char *ident);

// Ends whatever connection local counts (its client went away).
void anvil_remote_release(ANVIL_LOCAL *local);

// For the read-only requests: the identity with its rates cleared when
// its time unit has passed (start then 0), or null.
ANVIL_REMOTE *anvil_remote_peek(const char *ident);

// Number of identities in the table.
int anvil_remote_size(void);

// Logs each largest value above 0, then resets it.
void anvil_remote_log_max(void);

// The largest value of one counter (for tests).
const ANVIL_MAX *anvil_remote_max(anvil_counter counter);
