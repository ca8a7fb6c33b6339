// sane_time.h - a clock that never runs backwards.
#pragma once

#include <ctime>

// The current time in seconds. After the system clock steps back, keeps
// returning the last value, then advances at half speed until the clock
// catches up; warns when the jump is detected and when it is recovered.
time_t sane_time(void);
