// events.h - the event loop: descriptor readiness and one-shot timers.
//
// One loop per process, single-threaded. Descriptor callbacks and timer
// callbacks share one callback type; a callback runs to completion and
// must not enter event_loop() again. Contract violations (bad descriptor,
// reading and writing on one descriptor, negative delay, recursive loop)
// are panics; failures of the kernel polling set are fatal.
//
// A descriptor the kernel cannot watch (a regular file, /dev/null) is
// always ready, as poll() reports it: a pass then does not wait.
//
// Readiness may be spurious: a callback must cope with a read or write
// that would block, and with a descriptor that reached end of input.
#pragma once

#include <ctime>

// Event codes handed to a callback (bit values).
#define EVENT_READ 1      // descriptor is readable
#define EVENT_WRITE 2     // descriptor is writable
#define EVENT_EXCEPTION 4 // neither readable nor writable: error or hang-up
#define EVENT_TIMEOUT 8   // a timer expired

typedef void (*EVENT_NOTIFY_FN)(int event, void *context);

// Registers interest in readability (or writability) of fd and stores
// (callback, context) for it, replacing an earlier pair. A descriptor
// never waits for reading and writing at once: enabling the other
// direction without event_disable_readwrite() first is a panic.
void event_enable_read(int fd, EVENT_NOTIFY_FN callback, void *context);
void event_enable_write(int fd, EVENT_NOTIFY_FN callback, void *context);

// Removes any interest in fd; harmless for an unregistered descriptor,
// and for one that the caller already closed.
void event_disable_readwrite(int fd);

// Sets or resets the one timer of (callback, context) to now + delay_sec
// (0 or more). Timers due at the same second run in the order of their
// latest request. Returns the due time.
time_t event_request_timer(EVENT_NOTIFY_FN callback, void *context, int delay_sec);

// Removes the timer of (callback, context). Returns the seconds it had
// left against the loop's cached time (0 at least), or -1 when there was
// no such timer.
int event_cancel_timer(EVENT_NOTIFY_FN callback, void *context);

// One pass: waits at most delay_sec (negative: until an event or a due
// timer), runs the due timers, then the descriptor callbacks. A timer
// requested by a callback during a pass runs in a later pass. A signal
// that interrupts the wait ends the pass without running anything.
void event_loop(int delay_sec);

// Runs passes until nothing is registered or time_limit_sec has passed.
// Does nothing before the module is in use.
void event_drain(int time_limit_sec);

// The loop's cached time, refreshed once per pass (initialised on first use).
time_t event_time(void);

// In a child after fork(): gives the child its own kernel polling set
// with the parent's registrations. Does nothing before the module is in use.
void event_fork(void);
