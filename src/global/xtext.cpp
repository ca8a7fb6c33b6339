// xtext.cpp - the xtext encoding of ESMTP parameter values.

#include "xtext.h"

#include <cstring>

namespace {

// Encodes and decodes xtext, in which a byte may be written as '+' and two hex digits. Quoting
// emits upper-case digits; unquoting takes either case and gives null on a malformed sequence.
int hex_value(unsigned char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

} // namespace

VSTRING *xtext_quote_append(VSTRING *result, const char *text, const char *special) {
    static const char hex[] = "0123456789ABCDEF";

    for (const unsigned char *cp = (const unsigned char *)text; *cp != 0; cp++) {
        unsigned ch = *cp;
        // '+' introduces a code, so it must be coded itself: "a+b" becomes "a+2Bb".
        if (ch == '+' || ch < 33 || ch > 126 || (*special && strchr(special, (int)ch))) {
            VSTRING_ADDCH(result, '+');
            VSTRING_ADDCH(result, hex[ch >> 4]);
            VSTRING_ADDCH(result, hex[ch & 0xf]);
        } else {
            VSTRING_ADDCH(result, ch);
        }
    }
    VSTRING_TERMINATE(result);
    return result;
}

VSTRING *xtext_quote(VSTRING *result, const char *text, const char *special) {
    // text must not lie in result, because one byte read can become three written.
    VSTRING_RESET(result);
    return xtext_quote_append(result, text, special);
}

VSTRING *xtext_unquote(VSTRING *result, const char *text) {
    VSTRING_RESET(result);
    for (const unsigned char *cp = (const unsigned char *)text; *cp != 0; cp++) {
        if (*cp != '+') {
            VSTRING_ADDCH(result, *cp);
            continue;
        }
        int hi = hex_value(cp[1]);
        // The second digit is read only if the first is valid, so a '+' at the end does not lead
        // past the terminator.
        int lo = hi < 0 ? -1 : hex_value(cp[2]);
        if (lo < 0)
            return nullptr;
        VSTRING_ADDCH(result, hi * 16 + lo);
        cp += 2;
    }
    VSTRING_TERMINATE(result);
    return result;
}
