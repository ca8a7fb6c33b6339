// fake_clock.h - a clock that tests set and step by hand, for the clock
// seams of the library (time_t (*)(void) hooks), so that expiry is tested
// without sleeping.
#pragma once

#include <ctime>

// The time the clock shows; starts at a fixed, plausible time.
inline time_t &fake_clock_value() {
    static time_t now = 1700000000;
    return now;
}

// The hook to install in a seam.
inline time_t fake_clock_now() {
    return fake_clock_value();
}

inline void fake_clock_advance(time_t seconds) {
    fake_clock_value() += seconds;
}
