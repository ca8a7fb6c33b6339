// mail_date.cpp - the RFC 822 date of a message.

#include "mail_date.h"

#include "msg.h"
#include "vstring.h"

#include <cstdlib>

namespace {

constexpr int day_minutes = 24 * 60;
constexpr ssize_t grow_step = 100;

// Local time minus UTC in minutes, from the two broken-down times.
int utc_offset_minutes(const struct tm &lt, const struct tm &gmt) {
    int offset = (lt.tm_hour - gmt.tm_hour) * 60 + lt.tm_min - gmt.tm_min;
    if (lt.tm_year < gmt.tm_year)
        offset -= day_minutes;
    else if (lt.tm_year > gmt.tm_year)
        offset += day_minutes;
    else if (lt.tm_yday < gmt.tm_yday)
        offset -= day_minutes;
    else if (lt.tm_yday > gmt.tm_yday)
        offset += day_minutes;
    if (lt.tm_sec <= gmt.tm_sec - 60)
        offset -= 1;
    else if (lt.tm_sec >= gmt.tm_sec + 60)
        offset += 1;
    return offset;
}

// Appends strftime(format) of tm, growing the buffer until it fits.
void append_strftime(VSTRING *vp, const char *format, const struct tm &tm) {
    for (;;) {
        ssize_t room = vp->vbuf.len - VSTRING_LEN(vp);
        if (room > 1) {
// The formats are this file's own literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            size_t n = strftime(vstring_str(vp) + VSTRING_LEN(vp), room, format, &tm);
#pragma GCC diagnostic pop
            if (n > 0) {
                VSTRING_AT_OFFSET(vp, VSTRING_LEN(vp) + (ssize_t)n);
                return;
            }
        }
        VSTRING_SPACE(vp, room + grow_step);
    }
}

} // namespace

const char *mail_date(time_t when) {
    static VSTRING *vp;
    struct tm gmt;
    struct tm lt;

    if (vp == nullptr)
        vp = vstring_alloc(100);
    VSTRING_RESET(vp);
    gmtime_r(&when, &gmt);
    localtime_r(&when, &lt);
    int offset = utc_offset_minutes(lt, gmt);

    append_strftime(vp, "%a, %e %b %Y %H:%M:%S ", lt);
    if (abs(offset) > day_minutes)
        msg_panic("UTC time offset %d is larger than one day", offset);
    // The sign belongs to the whole offset: "%+03d" of the hours alone
    // would print "+00" for half an hour west of UTC.
    vstring_sprintf_append(vp, "%c%02d%02d", offset < 0 ? '-' : '+', abs(offset) / 60,
                           abs(offset) % 60);
    append_strftime(vp, " (%Z)", lt);
    VSTRING_TERMINATE(vp);
    return vstring_str(vp);
}
