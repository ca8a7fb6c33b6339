// events.cpp - the event loop and its timers.
#include "events.h"

namespace {

time_t event_present;

void event_init()
{
    event_present = time(nullptr);
}

} // namespace

time_t event_time(void)
{
    if (event_present == 0)
        event_init();
    return event_present;
}
