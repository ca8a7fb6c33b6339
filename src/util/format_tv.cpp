// format_tv.cpp - print an elapsed time with bounded precision.
#include "format_tv.h"

#include "msg.h"

namespace {
constexpr long million = 1000000;
constexpr long pow10_table[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
} // namespace

VSTRING *format_tv(VSTRING *buf, int sec_arg, int usec_arg, int sig_dig, int max_dig) {
    if (max_dig < 0 || max_dig > 6)
        msg_panic("format_tv: bad maximum decimal count %d", max_dig);
    // A whole second of microseconds would print a non-digit below.
    if (sec_arg < 0 || usec_arg < 0 || usec_arg >= million)
        msg_panic("format_tv: bad time %ds %dus", sec_arg, usec_arg);
    if (sig_dig < 1 || sig_dig > 6)
        msg_panic("format_tv: bad significant decimal count %d", sig_dig);

    long sec = sec_arg;
    long usec = usec_arg;
    long ures = million / pow10_table[max_dig]; // resolution in microseconds
    long width = pow10_table[sig_dig];

    // Digits of the whole seconds use up significant digits; for less than
    // a second, leading zeros of the fraction do not.
    if (ures < million) {
        if (sec > 0) {
            long n = 1;
            while (n <= sec && n < width)
                n *= 10;
            ures = (million / width) * n;
        } else {
            while (usec >= width * ures)
                ures *= 10;
        }
    }
    if (ures > 1) {
        usec += ures / 2;
        if (usec >= million) {
            sec += 1;
            usec -= million;
        }
    }
    vstring_sprintf_append(buf, "%ld", sec);
    if (usec >= ures) {
        VSTRING_ADDCH(buf, '.');
        long rem = usec;
        for (long unit = million / 10; unit > 0; unit /= 10) {
            VSTRING_ADDCH(buf, static_cast<char>('0' + rem / unit));
            rem %= unit;
            if (rem < ures)
                break;
        }
    }
    VSTRING_TERMINATE(buf);
    return buf;
}
