// base64_code.cpp - base64 encoding and decoding.
#include "base64_code.h"

#include <array>

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Real indexes run from 0 to 63, so this marker cannot be mistaken for one.
constexpr unsigned char base64_invalid = 0xff;

// Byte value to 6-bit index, base64_invalid outside the alphabet.
constexpr std::array<unsigned char, 256> base64_reverse = [] {
    std::array<unsigned char, 256> table{};
    table.fill(base64_invalid);
    // Stopping at 64 leaves out the string's terminating null. A zero byte and '=' therefore stay
    // invalid, which is how the decoder refuses padding in a group's first two places.
    for (unsigned i = 0; i < 64; i++)
        table[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}();

} // namespace

// Replaces the content of result. Each three bytes become four characters, and a remainder of one
// or two bytes is padded with '='. For "fo" (0x66 0x6f) the indexes are 25, 38 and 60, giving
// "Zm8=".
VSTRING *base64_encode(VSTRING *result, const char *in, ssize_t len) {
    // Bytes above 0x7f must not be negative here, or the shifts would give indexes outside the
    // alphabet.
    const unsigned char *cp = reinterpret_cast<const unsigned char *>(in);
    const unsigned char *end = cp + len;

    VSTRING_RESET(result);
    // Rounds up to whole groups and adds the terminator: 4 bytes need 2 groups, so 9.
    VSTRING_SPACE(result, (len + 2) / 3 * 4 + 1);
    for (; end - cp >= 3; cp += 3) {
        VSTRING_ADDCH(result, base64_alphabet[cp[0] >> 2]);
        VSTRING_ADDCH(result, base64_alphabet[((cp[0] & 0x3) << 4) | (cp[1] >> 4)]);
        VSTRING_ADDCH(result, base64_alphabet[((cp[1] & 0xf) << 2) | (cp[2] >> 6)]);
        VSTRING_ADDCH(result, base64_alphabet[cp[2] & 0x3f]);
    }
    if (end - cp == 1) {
        VSTRING_ADDCH(result, base64_alphabet[cp[0] >> 2]);
        VSTRING_ADDCH(result, base64_alphabet[(cp[0] & 0x3) << 4]);
        VSTRING_ADDCH(result, '=');
        VSTRING_ADDCH(result, '=');
    } else if (end - cp == 2) {
        VSTRING_ADDCH(result, base64_alphabet[cp[0] >> 2]);
        VSTRING_ADDCH(result, base64_alphabet[((cp[0] & 0x3) << 4) | (cp[1] >> 4)]);
        VSTRING_ADDCH(result, base64_alphabet[(cp[1] & 0xf) << 2]);
        VSTRING_ADDCH(result, '=');
    }
    VSTRING_TERMINATE(result);
    return result;
}

// Returns null for a length that is not a multiple of four, leaving result untouched, or for an
// invalid character, when result may hold a partial, unterminated decode. Empty input gives an
// empty result.
VSTRING *base64_decode(VSTRING *result, const char *in, ssize_t len) {
    const unsigned char *cp = reinterpret_cast<const unsigned char *>(in);
    const unsigned char *end = cp + len;

    if (len % 4 != 0)
        return nullptr;
    VSTRING_RESET(result);
    VSTRING_SPACE(result, len / 4 * 3 + 1);
    for (; cp < end; cp += 4) {
        unsigned c0 = base64_reverse[cp[0]];
        unsigned c1 = base64_reverse[cp[1]];
        if (c0 == base64_invalid || c1 == base64_invalid)
            return nullptr;
        VSTRING_ADDCH(result, (c0 << 2) | (c1 >> 4));
        // Padding ends the whole decode, whatever follows it. "Zg==" has indexes 25 and 32, so the
        // one byte is 100 | 2 = 102, 'f'.
        if (cp[2] == '=')
            break;
        unsigned c2 = base64_reverse[cp[2]];
        if (c2 == base64_invalid)
            return nullptr;
        VSTRING_ADDCH(result, ((c1 & 0xf) << 4) | (c2 >> 2));
        if (cp[3] == '=')
            break;
        unsigned c3 = base64_reverse[cp[3]];
        if (c3 == base64_invalid)
            return nullptr;
        VSTRING_ADDCH(result, ((c2 & 0x3) << 6) | c3);
    }
    VSTRING_TERMINATE(result);
    return result;
}
