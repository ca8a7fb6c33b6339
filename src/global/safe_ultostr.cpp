// safe_ultostr.cpp - unsigned numbers as text in bases 2 to 52.
#include "safe_ultostr.h"

#include "msg.h"
#include "stringops.h"
#include "vstring.h"

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

namespace {

// The position of a character is its value: ten digits, then 21 capital and 21 small consonants.
// Vowels are left out, so 15 is written "H" and not "F".
constexpr std::string_view digits = "0123456789BCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
constexpr int max_base = digits.size();
// Larger than the highest base, so the one comparison with the base in safe_strtoul rejects
// foreign characters as well as digits too large for that base.
constexpr unsigned char not_a_digit = 0xff;

constexpr std::array<unsigned char, 256> make_digit_values() {
    std::array<unsigned char, 256> values{};
    values.fill(not_a_digit);
    for (size_t i = 0; i < digits.size(); i++)
        values[(unsigned char)digits[i]] = (unsigned char)i;
    return values;
}

constexpr std::array<unsigned char, 256> digit_values = make_digit_values();

void check_base(const char *myname, int base) {
    if (base < 2 || base > max_base)
        msg_panic("%s: bad base: %d", myname, base);
}

} // namespace

char *safe_ultostr(VSTRING *buf, unsigned long value, int base, int padlen, int padchar) {
    check_base("safe_ultostr", base);
    // Least significant digit first, then reversed in place.
    VSTRING_RESET(buf);
    // For 52 in base 52 this adds "0" and then "1", which the reversal turns into "10". A value of
    // 0 adds nothing, so without padding the result is empty.
    for (; value != 0; value /= (unsigned long)base)
        VSTRING_ADDCH(buf, digits[value % (unsigned long)base]);
    // Padding added at the end stands in front after the reversal.
    while (VSTRING_LEN(buf) < padlen)
        VSTRING_ADDCH(buf, padchar);
    VSTRING_TERMINATE(buf);
    char *start = vstring_str(buf);
    for (char *lo = start, *hi = start + VSTRING_LEN(buf) - 1; lo < hi; lo++, hi--) {
        char ch = *lo;
        *lo = *hi;
        *hi = ch;
    }
    // The text belongs to buf and lasts only until buf is changed or freed.
    return start;
}

unsigned long safe_strtoul(const char *text, char **end, int base) {
    check_base("safe_strtoul", base);
    const unsigned long ubase = (unsigned long)base;
    // Together these tell whether one more digit fits before it is added. With a 64-bit type and
    // base 10 they are 1844674407370955161 and 5, so a further 5 is accepted and a 6 is out of
    // range.
    const unsigned long limit = ULONG_MAX / ubase;
    const unsigned long last_digit = ULONG_MAX % ubase;
    unsigned long sum = 0;
    unsigned value;

    while (ascii_isspace((unsigned char)*text))
        text++;
    const char *start = text;
    errno = 0;
    for (; (value = digit_values[(unsigned char)*text]) < ubase; text++) {
        if (sum > limit || (sum == limit && value > last_digit)) {
            errno = ERANGE;
            sum = ULONG_MAX;
            // The remaining digits are skipped, so end points behind the whole number even when it
            // is too large.
            while (digit_values[(unsigned char)*text] < ubase)
                text++;
            break;
        }
        sum = sum * ubase + value;
    }
    // Text without a leading digit is an error only if something follows the blanks: "x1" sets
    // EINVAL, while "" and "  " give 0 with errno 0.
    if (text == start && *start != 0)
        errno = EINVAL;
    if (end != nullptr)
        *end = (char *)text;
    return sum;
}
