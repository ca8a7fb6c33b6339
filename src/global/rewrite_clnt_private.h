// rewrite_clnt_private.h - what the rewrite and resolve clients share, and
// their test seams; not for programs.
#pragma once

#include <ctime>

struct CLNT_STREAM;

// The shared connection, null until first use.
extern CLNT_STREAM *rewrite_clnt_stream;

// The shared connection, created on first use.
CLNT_STREAM *rewrite_clnt_stream_get(void);

// After a failed exchange: the warning "problem talking to service ..."
// unless quiet, the retry pause, a fresh connection.
void rewrite_clnt_retry(bool quiet);

// Whether a failure is the quiet first sign of a stale connection or a
// restarted service (looks at errno).
bool rewrite_clnt_quiet_failure(int failures);

typedef time_t (*REWRITE_CLNT_CLOCK_FN)(void);

// Replaces the clock of the clients' 30-second memory (time() by default;
// null restores it) and returns the previous one.
REWRITE_CLNT_CLOCK_FN rewrite_clnt_clock(REWRITE_CLNT_CLOCK_FN clock);

// The time by that clock.
time_t rewrite_clnt_now(void);
