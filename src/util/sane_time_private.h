// sane_time_private.h - sane_time() with the clock reading passed in, so
// that tests can step the clock.
#pragma once

#include <ctime>

time_t sane_time_at(time_t now);
