// hex_quote.cpp - percent-hex quoting.
#include "hex_quote.h"

#include "stringops.h"

namespace {

// Returns -1 for anything but a hex digit, including the terminating null, which is how
// hex_unquote() notices an escape cut short.
int hex_value(int ch) {
    if (ascii_isdigit(ch))
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

VSTRING *hex_quote(VSTRING *result, const char *text) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";

    VSTRING_RESET(result);
    // Reading bytes as unsigned keeps ch within 0..255, so ch >> 4 is a valid index into
    // hex_digits.
    for (const unsigned char *cp = reinterpret_cast<const unsigned char *>(text); *cp; cp++) {
        int ch = *cp;
        // The percent sign is quoted too, or hex_unquote() would take it for the start of an
        // escape.
        if (ch == '%' || ascii_isspace(ch) || !ascii_isprint(ch)) {
            VSTRING_ADDCH(result, '%');
            VSTRING_ADDCH(result, hex_digits[ch >> 4]);
            VSTRING_ADDCH(result, hex_digits[ch & 0xf]);
        } else {
            VSTRING_ADDCH(result, ch);
        }
    }
    VSTRING_TERMINATE(result);
    return result;
}

VSTRING *hex_unquote(VSTRING *result, const char *text) {
    VSTRING_RESET(result);
    for (const unsigned char *cp = reinterpret_cast<const unsigned char *>(text); *cp; cp++) {
        int ch = *cp;
        if (ch == '%') {
            int hi = hex_value(cp[1]);
            // The second digit is read only after a valid first one, so a text ending in "%" is
            // not read past its terminator.
            int lo = hi < 0 ? -1 : hex_value(cp[2]);
            if (lo < 0)
                return nullptr;
            // For "%4a" this gives 4 * 16 + 10 = 74, the letter J.
            ch = hi * 16 + lo;
            cp += 2;
        }
        VSTRING_ADDCH(result, ch);
    }
    VSTRING_TERMINATE(result);
    return result;
}
