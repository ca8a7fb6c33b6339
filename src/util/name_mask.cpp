// name_mask.cpp - configuration word lists to bit masks and back.
//
// The int and long forms share one implementation, instantiated for each
// row type.
#include "name_mask.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstdint>
#include <cstring>

namespace {

// At least one of these must be given when parsing, to settle what happens to a word that cannot
// be converted.
constexpr int name_mask_dispositions =
    NAME_MASK_FATAL | NAME_MASK_RETURN | NAME_MASK_WARN | NAME_MASK_IGNORE;

// Expects a character already checked to be a hexadecimal digit. For 'F' the result is 'f' - 'a' +
// 10 = 15.
int hex_digit_value(int ch) {
    if (ascii_isdigit(ch))
        return ch - '0';
    return ascii_tolower(ch) - 'a' + 10;
}

// A word "0x" followed by one or more hexadecimal digits (either case of
// "x"), whose value fits in value_bits bits.
bool parse_hex_word(const char *word, int value_bits, uint64_t *value) {
    // The last test refuses a bare "0x", which would otherwise pass as zero.
    if (word[0] != '0' || (word[1] != 'x' && word[1] != 'X') || word[2] == 0)
        return false;
    uint64_t result = 0;
    for (const char *cp = word + 2; *cp != 0; cp++) {
        if (!ascii_isxdigit(static_cast<unsigned char>(*cp)))
            return false;
        // A shift by four would push set bits out of the top. Testing the value and not the digit
        // count lets any number of leading zeros through.
        if (result > (UINT64_MAX >> 4))
            return false;
        result = (result << 4) | static_cast<uint64_t>(hex_digit_value(*cp));
    }
    // With 32 bits the largest accepted value is 0xffffffff. The 64-bit case must skip this test,
    // because shifting a 64-bit value by 64 is undefined.
    if (value_bits < 64 && result > (UINT64_C(1) << value_bits) - 1)
        return false;
    *value = result;
    return true;
}

// Turns each word into bits and ORs them together. A word is looked up in the table first, then
// tried as a number if the flags allow it, and only then handled as unknown.
template <typename Row, typename Mask>
Mask parse_names(const char *context, const Row *table, const char *names, const char *delim,
                 int flags) {
    if ((flags & name_mask_dispositions) == 0)
        msg_panic("%s: missing NAME_MASK_FATAL/RETURN/WARN/IGNORE flag", "name_mask");

    // Splitting works on a private copy, so the messages below can still quote the whole list from
    // names.
    char *saved_names = mystrdup(names);
    char *bp = saved_names;
    Mask result = 0;
    bool caseless = (flags & NAME_MASK_CASELESS) != 0;

    for (const char *word; (word = mystrtok(&bp, delim)) != nullptr;) {
        const Row *np;
        for (np = table; np->name != nullptr; np++)
            if ((caseless ? fix_strcasecmp(word, np->name) : strcmp(word, np->name)) == 0)
                break;
        if (np->name != nullptr) {
            if (msg_verbose)
                msg_info("%s: %s", "name_mask", word);
            // Repeated or overlapping words do no harm, since OR sets a bit only once.
            result |= np->mask;
            continue;
        }
        uint64_t number;
        // Reached only after the table lookup failed, so a row named "0x8" beats the number 8.
        if ((flags & NAME_MASK_NUMBER) &&
            parse_hex_word(word, static_cast<int>(8 * sizeof(Mask)), &number)) {
            // For an int mask, 0xffffffff sets all 32 bits and becomes -1.
            result |= static_cast<Mask>(number);
            continue;
        }
        // The order of these tests is the precedence when several flags are given.
        // NAME_MASK_IGNORE needs no branch: the word is dropped and the loop goes on.
        if (flags & NAME_MASK_FATAL) {
            msg_fatal("unknown %s value \"%s\" in \"%s\"", context, word, names);
        } else if (flags & NAME_MASK_RETURN) {
            msg_warn("unknown %s value \"%s\" in \"%s\"", context, word, names);
            myfree(saved_names);
            // Bits collected from earlier words are discarded too.
            return 0;
        } else if (flags & NAME_MASK_WARN) {
            msg_warn("unknown %s value \"%s\" in \"%s\"", context, word, names);
        }
    }
    myfree(saved_names);
    return result;
}

// Overloads on the mask type let print_mask use one call while each width gets its own format. The
// delimiter is appended here as it is after a name, so the final trim works for both.
void append_hex(VSTRING *buf, int bits, int delim) {
    vstring_sprintf_append(buf, "0x%x%c", static_cast<unsigned>(bits), delim);
}

void append_hex(VSTRING *buf, long bits, int delim) {
    vstring_sprintf_append(buf, "0x%lx%c", static_cast<unsigned long>(bits), delim);
}

// A fatal error, or a warning.
void report_unknown_bits(bool fatal, const char *context, int bits) {
    if (fatal)
        msg_fatal("%s: unknown %s bit in mask: 0x%x", "name_mask", context,
                  static_cast<unsigned>(bits));
    msg_warn("%s: unknown %s bit in mask: 0x%x", "name_mask", context, static_cast<unsigned>(bits));
}

void report_unknown_bits(bool fatal, const char *context, long bits) {
    if (fatal)
        msg_fatal("%s: unknown %s bit in mask: 0x%lx", "name_mask", context,
                  static_cast<unsigned long>(bits));
    msg_warn("%s: unknown %s bit in mask: 0x%lx", "name_mask", context,
             static_cast<unsigned long>(bits));
}

template <typename Row, typename Mask>
const char *print_mask(VSTRING *buf, const char *context, const Row *table, Mask mask, int flags) {
    // Unlike parsing, printing accepts NAME_MASK_NUMBER alone, because leftover bits can then be
    // shown as a number.
    if ((flags & (name_mask_dispositions | NAME_MASK_NUMBER)) == 0)
        msg_panic("%s: missing NAME_MASK_NUMBER/FATAL/RETURN/WARN/IGNORE flag", "name_mask");

    // Comma wins over pipe when both flags are set; a space is the default.
    int delim = (flags & NAME_MASK_COMMA_DELIM) ? ',' : (flags & NAME_MASK_PIPE_DELIM) ? '|' : ' ';
    VSTRING_RESET(buf);

    // Clearing all of a row's bits keeps a later row with the same bits
    // from printing again.
    for (const Row *np = table; mask != 0 && np->name != nullptr; np++) {
        // Table order matters: for mask 3, rows with masks 1 and 2 clear both bits before a later
        // row with mask 3 is reached.
        if (mask & np->mask) {
            mask &= ~np->mask;
            vstring_sprintf_append(buf, "%s%c", np->name, delim);
        }
    }
    if (mask != 0) {
        // Number output comes first, so with that flag leftover bits are never reported as
        // unknown.
        if (flags & NAME_MASK_NUMBER) {
            append_hex(buf, mask, delim);
        } else if (flags & NAME_MASK_FATAL) {
            report_unknown_bits(true, context, mask);
        } else if (flags & NAME_MASK_RETURN) {
            report_unknown_bits(false, context, mask);
            return nullptr;
        } else if (flags & NAME_MASK_WARN) {
            report_unknown_bits(false, context, mask);
        }
    }
    // Every item was appended with a delimiter after it, so the last one is cut off. An empty mask
    // appended nothing and gives an empty string.
    if (VSTRING_LEN(buf) > 0)
        vstring_truncate(buf, VSTRING_LEN(buf) - 1);
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

// The private buffer of one printing form, allocated on first use.
VSTRING *own_buffer(VSTRING **buf) {
    if (*buf == nullptr)
        *buf = vstring_alloc(1);
    return *buf;
}

} // namespace

int name_mask_delim_opt(const char *context, const NAME_MASK *table, const char *names,
                        const char *delim, int flags) {
    return parse_names<NAME_MASK, int>(context, table, names, delim, flags);
}

long long_name_mask_delim_opt(const char *context, const LONG_NAME_MASK *table, const char *names,
                              const char *delim, int flags) {
    return parse_names<LONG_NAME_MASK, long>(context, table, names, delim, flags);
}

const char *str_name_mask_opt(VSTRING *buf, const char *context, const NAME_MASK *table, int mask,
                              int flags) {
    static VSTRING *my_buf;

    // A result in the private buffer lasts until the next call of this function with a null buf.
    // The long form has a buffer of its own.
    return print_mask(buf ? buf : own_buffer(&my_buf), context, table, mask, flags);
}

const char *str_long_name_mask_opt(VSTRING *buf, const char *context, const LONG_NAME_MASK *table,
                                   long mask, int flags) {
    static VSTRING *my_buf;

    return print_mask(buf ? buf : own_buffer(&my_buf), context, table, mask, flags);
}
