// events.h - the event loop: descriptor readiness and one-shot timers.
#pragma once

#include <ctime>

// The loop's cached time, refreshed once per pass (initialised on first use).
time_t event_time(void);
