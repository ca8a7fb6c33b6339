// events_private.h - test seam of the event loop; not for programs.
#pragma once

#include <ctime>

typedef time_t (*EVENT_CLOCK_FN)(void);

// Replaces the clock that the loop reads for its timers (time() by
// default; null restores it) and returns the previous one, so that tests
// can step through timer expiry without sleeping. A pass then waits only
// as long as the replaced clock says, so tests run passes with delay 0.
EVENT_CLOCK_FN event_clock(EVENT_CLOCK_FN clock);
