// sane_time.cpp - a clock that never runs backwards.
#include "sane_time.h"

#include "msg.h"
#include "sane_time_private.h"

namespace {

time_t last_time; // last result
time_t last_real; // last clock reading
int half_second;  // odd second carried while slewing (0 or 1)
int warned;       // backward-jump warnings so far

} // namespace

time_t sane_time_at(time_t now) {
    if (last_time != 0 && now < last_time) {
        if (now < last_real) {
            // Stepped back (again): hold the last result.
            msg_warn("%sbackward time jump detected -- slewing clock", warned++ ? "another " : "");
        } else {
            // Moving forward but still behind: advance at half speed.
            time_t delta = now - last_real + half_second;
            last_time += delta / 2;
            half_second = static_cast<int>(delta % 2);
        }
    } else {
        if (warned) {
            msg_warn("backward time jump recovered -- back to normality");
            warned = 0;
            half_second = 0;
        }
        last_time = now;
    }
    last_real = now;
    return last_time;
}

time_t sane_time(void) {
    return sane_time_at(time(nullptr));
}
