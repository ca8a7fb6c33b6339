// escape.cpp - backslash escapes.
#include "escape.h"

#include "stringops.h"

namespace {

// The terminating null also gives -1, which keeps the digit loop in unescape from running past the
// end of the text.
int octal_value(int ch) {
    return ch >= '0' && ch <= '7' ? ch - '0' : -1;
}

} // namespace

// Overwrites result and returns it, so calls can be nested. The text must be null-terminated, but
// the output may hold null bytes, as "\0" yields one; callers then need the length of result.
VSTRING *unescape(VSTRING *result, const char *text) {
    const unsigned char *cp = reinterpret_cast<const unsigned char *>(text);

    VSTRING_RESET(result);
    while (int ch = *cp++) {
        if (ch == '\\') {
            ch = *cp++;
            if (ch == 0)
                break; // a trailing backslash ends the text
            switch (ch) {
            case 'a':
                ch = '\a';
                break;
            case 'b':
                ch = '\b';
                break;
            case 'f':
                ch = '\f';
                break;
            case 'n':
                ch = '\n';
                break;
            case 'r':
                ch = '\r';
                break;
            case 't':
                ch = '\t';
                break;
            case 'v':
                ch = '\v';
                break;
            default:
                if (int digit = octal_value(ch); digit >= 0) {
                    int value = digit;
                    // The first digit is already consumed, so at most two more are taken, each
                    // examined before cp moves. For "\1012" the value goes 1, 8, 65, and the "2"
                    // stays as ordinary text.
                    for (int count = 1; count < 3 && (digit = octal_value(*cp)) >= 0; count++) {
                        value = value * 8 + digit;
                        cp++;
                    }
                    // Three digits can reach 0777, which is 511, so the value is cut to one byte.
                    ch = value & 0xff;
                }
                break;
            }
        }
        VSTRING_ADDCH(result, ch);
    }
    VSTRING_TERMINATE(result);
    return result;
}

// The input is bounded by len rather than by a terminator, so embedded null bytes are escaped like
// other control bytes.
VSTRING *escape(VSTRING *result, const char *data, ssize_t len) {
    static constexpr char control_letters[] = "abtnvfr"; // '\a' (7) to '\r' (13)
    const unsigned char *cp = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = cp + len;

    VSTRING_RESET(result);
    for (; cp < end; cp++) {
        int ch = *cp;
        if (ch == '\\') {
            VSTRING_ADDCH(result, '\\');
            VSTRING_ADDCH(result, '\\');
        } else if (ascii_isprint(ch)) {
            VSTRING_ADDCH(result, ch);
        } else if (ch >= '\a' && ch <= '\r') {
            VSTRING_ADDCH(result, '\\');
            // The letters stand in character code order: '\n' is 10, so index 10 - 7 = 3 picks
            // 'n'.
            VSTRING_ADDCH(result, control_letters[ch - '\a']);
        } else {
            // A following digit would be read as part of a shorter number.
            bool digit_follows = cp + 1 < end && ascii_isdigit(cp[1]);
            vstring_sprintf_append(result, digit_follows ? "\\%03d" : "\\%d", ch);
        }
    }
    VSTRING_TERMINATE(result);
    return result;
}
