// ip_match.cpp - IPv4 octet patterns such as 127.0.0.[2;4..6].
//
// Byte code: the header AF_INET, then per octet either 'N' value, or '['
// followed by elements ('N' value, or 'R' low high) and ']'; then a zero
// byte. Values are unsigned bytes, so 0 may occur inside the code.
#include "ip_match.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstdarg>
#include <cstring>
#include <sys/socket.h>

namespace {

// Codes are told from values by position alone: the value 78 has the same byte as 'N'.
constexpr int code_value = 'N';
constexpr int code_range = 'R';
constexpr int code_open = '[';
constexpr int code_close = ']';
constexpr int code_end = 0;

// Token types beyond the byte range, so that no pattern character can be
// mistaken for a number.
constexpr int token_number = 256;
// A number above 255. It has its own type so that the parser rejects it wherever it expects
// token_number.
constexpr int token_bad_number = 257;

// Splits a pattern into tokens and remembers where the last one began, so that an error can point
// at it. It works on the caller's text and owns nothing.
struct token_reader {
    char *pattern;     // the whole (bracket-stripped) pattern
    char *cursor;      // the next unread character
    char *token_start; // where the last token began
    int value;         // the value of the last number token

    // The next token: a number, a bad number, a single character, or 0 at
    // the end (which does not advance).
    int next() {
        token_start = cursor;
        unsigned char ch = static_cast<unsigned char>(*cursor);
        if (!ascii_isdigit(ch)) {
            // Staying on the terminator makes repeated calls at the end return 0 again instead of
            // reading beyond the string.
            if (ch != 0)
                cursor++;
            return ch;
        }
        int type = token_number;
        value = 0;
        // All digits are consumed even after the value is too large, so an error shows the whole
        // number. Adding up stops there, so value cannot overflow: for "2561" it stays at 256.
        for (; ascii_isdigit(static_cast<unsigned char>(*cursor)); cursor++) {
            if (type == token_number) {
                value = value * 10 + (*cursor - '0');
                if (value > 255)
                    type = token_bad_number;
            }
        }
        return type;
    }

    // Formats the error into buf, followed by the position of the last token.
    char *error(VSTRING *buf, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        va_list ap;
        va_start(ap, fmt);
        vstring_vsprintf(buf, fmt, ap);
        va_end(ap);
        // The marks > and < enclose the last token: for "1.2.x" the text ends in at "1.2.>x<".
        vstring_sprintf_append(buf, " at \"%.*s>%.*s<%s\"", static_cast<int>(token_start - pattern),
                               pattern, static_cast<int>(cursor - token_start), token_start,
                               cursor);
        return vstring_str(buf);
    }
};

// Removes brackets around the whole pattern: when the "]" that closes the
// first "[" is the last character. Returns false for an unbalanced "[".
bool strip_outer_brackets(char **pattern) {
    char *text = *pattern;
    if (*text != '[')
        return true;
    // For "[1.2.3.[4;5]]" the depth returns to 0 at the last character, and "1.2.3.[4;5]" remains.
    // For "[1;2].3.4.5" it does so earlier, and the pattern is left as it is.
    int depth = 0;
    for (char *cp = text; *cp != 0; cp++) {
        if (*cp == '[') {
            depth++;
        } else if (*cp == ']' && --depth == 0) {
            if (cp[1] == 0) {
                *cp = 0;
                *pattern = text + 1;
            }
            return true;
        }
    }
    return false;
}

// Panic text helper: the byte code up to stop, as decimal bytes.
const char *code_prefix(const unsigned char *start, const unsigned char *stop) {
    // One buffer serves all calls, so a result lasts only until the next call.
    static VSTRING *buf;
    if (buf == nullptr)
        buf = vstring_alloc(20);
    VSTRING_RESET(buf);
    for (const unsigned char *bp = start; bp < stop; bp++)
        vstring_sprintf_append(buf, "%d ", *bp);
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

} // namespace

// Compiles a pattern into byte_codes and returns null, or returns an error text that is stored in
// byte_codes itself, which then holds no usable code. The pattern must be writable, as removing
// outer brackets overwrites the closing one. For example, 127.0.0.[2;4..6] becomes AF_INET, N 127,
// N 0, N 0, [, N 2, R 4 6, ], 0, which is 15 bytes.
char *ip_match_parse(VSTRING *byte_codes, char *pattern) {
    if (!strip_outer_brackets(&pattern)) {
        vstring_strcpy(byte_codes, "missing \"]\" character");
        return vstring_str(byte_codes);
    }
    if (*pattern == 0) {
        vstring_strcpy(byte_codes, "empty address pattern");
        return vstring_str(byte_codes);
    }
    token_reader tok = {.pattern = pattern, .cursor = pattern, .token_start = pattern, .value = 0};

    VSTRING_RESET(byte_codes);
    VSTRING_ADDCH(byte_codes, AF_INET);
    for (int octet_count = 0; octet_count < 4; octet_count++) {
        if (octet_count > 0 && tok.next() != '.')
            return tok.error(byte_codes, "need \".\"");
        int type = tok.next();
        if (type == token_number) {
            VSTRING_ADDCH(byte_codes, code_value);
            VSTRING_ADDCH(byte_codes, tok.value);
        } else if (type == code_open) {
            VSTRING_ADDCH(byte_codes, code_open);
            // Each round reads one element and the token after it. A number is required first, so
            // "[]" and a trailing ";" are errors.
            for (;;) {
                if (tok.next() != token_number)
                    return tok.error(byte_codes, "need decimal number 0..255");
                int low = tok.value;
                int look_ahead = tok.next();
                if (look_ahead == '.') {
                    // The order of the tests matters: tok.value is the upper bound only after the
                    // number token has been read. Equal bounds such as 5..5 pass, 6..4 does not.
                    if (tok.next() != '.' || tok.next() != token_number || tok.value < low)
                        return tok.error(byte_codes, "numeric range error");
                    VSTRING_ADDCH(byte_codes, code_range);
                    VSTRING_ADDCH(byte_codes, low);
                    VSTRING_ADDCH(byte_codes, tok.value);
                    // Reads the token after the range, so that both branches arrive below with the
                    // separator or closing bracket in look_ahead.
                    look_ahead = tok.next();
                } else {
                    VSTRING_ADDCH(byte_codes, code_value);
                    VSTRING_ADDCH(byte_codes, low);
                }
                if (look_ahead == ';')
                    continue;
                if (look_ahead != code_close)
                    return tok.error(byte_codes, "need \";\" or \"%c\"", code_close);
                VSTRING_ADDCH(byte_codes, code_close);
                break;
            }
        } else {
            return tok.error(byte_codes, "need decimal number 0..255 or \"%c\"", code_open);
        }
    }
    if (*tok.cursor != 0) {
        tok.next();
        return tok.error(byte_codes, "garbage after pattern");
    }
    // Added as an ordinary byte, so that it counts in the length; the terminator that follows does
    // not.
    VSTRING_ADDCH(byte_codes, code_end);
    VSTRING_TERMINATE(byte_codes);
    return nullptr;
}

// The caller owns the copy, which stays valid when byte_codes is reused for another pattern.
char *ip_match_save(const VSTRING *byte_codes) {
    // The end code is part of the length; the copy also takes the
    // terminator after it.
    return static_cast<char *>(mymemdup(byte_codes->vbuf.data, VSTRING_LEN(byte_codes) + 1));
}

// Returns 1 when all four octets match, else 0. addr_bytes holds the four address bytes in network
// order, first octet first. The code must come from ip_match_parse(); an unexpected byte causes a
// panic.
int ip_match_execute(const char *byte_codes, const char *addr_bytes) {
    const char *myname = "ip_match_execute";
    const unsigned char *start = reinterpret_cast<const unsigned char *>(byte_codes);
    const unsigned char *bp = start;

    if (*bp != AF_INET)
        msg_panic("%s: malformed byte-code header (decimal %d)", myname, *bp);
    bp++;
    for (int octet_count = 0; octet_count < 4; octet_count++) {
        unsigned char octet = static_cast<unsigned char>(addr_bytes[octet_count]);
        if (*bp == code_value) {
            // A mismatch settles the answer, so the rest of the code is not looked at.
            if (octet != bp[1])
                return 0;
            bp += 2;
        } else if (*bp == code_open) {
            bool matched = false;
            // The loop goes on after a match, because bp has to get past the "]" to reach the next
            // octet. Each step skips a code together with its values, so the value 93, the same
            // byte as "]", does not end the list early.
            for (bp++; *bp != code_close;) {
                if (*bp == code_value) {
                    matched = matched || octet == bp[1];
                    bp += 2;
                } else if (*bp == code_range) {
                    matched = matched || (bp[1] <= octet && octet <= bp[2]);
                    bp += 3;
                } else {
                    msg_panic("%s: unexpected byte code (decimal %d) after \"%s\"", myname, *bp,
                              code_prefix(start, bp));
                }
            }
            bp++;
            if (!matched)
                return 0;
        } else {
            msg_panic("%s: unexpected byte code (decimal %d) after \"%s\"", myname, *bp,
                      code_prefix(start, bp));
        }
    }
    return 1;
}

// Turns byte code back into pattern text, such as 127.0.0.[2;4..6]. The result lives in printable.
// Outer brackets are not restored, since the parser removes them before it writes any code.
char *ip_match_dump(VSTRING *printable, const char *byte_codes) {
    const char *myname = "ip_match_dump";
    const unsigned char *start = reinterpret_cast<const unsigned char *>(byte_codes);
    const unsigned char *bp = start;

    if (*bp != AF_INET)
        msg_panic("%s: malformed byte-code header", myname);
    bp++;
    VSTRING_RESET(printable);
    for (int octet_count = 0; octet_count < 4; octet_count++) {
        if (octet_count > 0)
            VSTRING_ADDCH(printable, '.');
        int code = *bp;
        // Tested only where a code is due: an octet value of 0 is consumed along with its code and
        // is not taken for the end.
        if (code == code_end)
            msg_panic("%s: truncated byte code after \"%s\"", myname, code_prefix(start, bp));
        bp++;
        if (code == code_value) {
            vstring_sprintf_append(printable, "%d", *bp++);
        } else if (code == code_open) {
            VSTRING_ADDCH(printable, '[');
            for (bool first = true;; first = false) {
                code = *bp;
                if (code == code_end)
                    msg_panic("%s: truncated byte code after \"%s\"", myname,
                              code_prefix(start, bp));
                // bp is now past the code, so the panic below passes bp - 1 to leave the
                // unexpected byte out of the prefix.
                bp++;
                if (code == code_close)
                    break;
                // The separator is written before every element but the first, once it is known
                // that the list has not ended.
                if (!first)
                    VSTRING_ADDCH(printable, ';');
                if (code == code_value) {
                    vstring_sprintf_append(printable, "%d", *bp++);
                } else if (code == code_range) {
                    vstring_sprintf_append(printable, "%d..%d", bp[0], bp[1]);
                    bp += 2;
                } else {
                    msg_panic("%s: unexpected byte code (decimal %d) after \"%s\"", myname, code,
                              code_prefix(start, bp - 1));
                }
            }
            VSTRING_ADDCH(printable, ']');
        } else {
            msg_panic("%s: unexpected byte code (decimal %d) after \"%s\"", myname, code,
                      code_prefix(start, bp - 1));
        }
    }
    VSTRING_TERMINATE(printable);
    return vstring_str(printable);
}
