// watchdog.h - end a process that stops returning to its main loop.
//
// A watchdog arms the alarm signal for a third of its timeout and counts
// the alarms; a start or pat resets the count. Each of the first two
// alarms also writes a byte to a pipe that the event loop watches, so a
// process idle in event_loop() wakes up and can pat the watchdog. The
// third alarm, after a whole timeout without a start or pat, calls the
// action, or without one ends the process with "watchdog timeout".
//
// Instances stack: watchdog_create() pushes a new current instance and
// watchdog_destroy() restores the alarm disposition and any pending alarm
// of the layer below. Only the current instance may be started, stopped
// or destroyed (else a panic).
#pragma once

struct WATCHDOG;

// Called from the alarm handler when the watchdog trips.
typedef void (*WATCHDOG_FN)(WATCHDOG *watchdog, void *context);

// A new current watchdog, not yet armed; timeout_sec below 3 is a panic.
// A null action means the process is to be terminated. The creator frees
// it with watchdog_destroy().
WATCHDOG *watchdog_create(unsigned timeout_sec, WATCHDOG_FN action, void *context);

// Resets the trip count and arms the alarm.
void watchdog_start(WATCHDOG *watchdog);

// Disarms the alarm.
void watchdog_stop(WATCHDOG *watchdog);

// Resets the trip count of the current watchdog, if any.
void watchdog_pat(void);

// Disarms and frees the watchdog, restoring what it replaced.
void watchdog_destroy(WATCHDOG *watchdog);
