// off_cvt.cpp - file offsets as decimal text and back.
#include "off_cvt.h"

#include "msg.h"
#include "stringops.h"
#include "vstring.h"

#include <limits>

// Returns -1 for a non-digit and for a number too big for off_t; empty text gives 0.
off_t off_cvt_string(const char *text) {
    constexpr off_t max = std::numeric_limits<off_t>::max();
    off_t result = 0;

    for (const char *cp = text; *cp != 0; cp++) {
        if (!ascii_isdigit((unsigned char)*cp))
            return -1;
        off_t digit = *cp - '0';
        // Tested before multiplying, as signed overflow is undefined. If max were 127, 12 followed
        // by 7 would pass, and 12 followed by 8 would exceed (127 - 8) / 10 = 11.
        if (result > (max - digit) / 10)
            return -1;
        result = result * 10 + digit;
    }
    return result;
}

VSTRING *off_cvt_number(VSTRING *buf, off_t offset) {
    if (offset < 0)
        msg_panic("off_cvt_number: negative offset -%lu", 0UL - (unsigned long)offset);
    return vstring_sprintf(buf, "%ld", (long)offset);
}
