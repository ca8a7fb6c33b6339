// vbuf_print.cpp - the printf-style formatter behind strings, streams and
// logs.
//
// Each directive is recognised by its shape and copied into a small
// directive buffer; strings and the error text are copied directly, and
// the platform's snprintf() writes numbers straight into room reserved in
// the output buffer. The directive buffer lives on the stack, so that a
// warning logged while a directive is being parsed (which formats through
// this same function) cannot clobber it.
#include "vbuf_print.h"

#include "msg.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace {

constexpr const char *myname = "vbuf_print";

// Room beyond the larger of width and precision that one conversion may
// need: digits, sign, prefix and exponent of integers and pointers, or the
// integer part of the largest double.
constexpr ssize_t int_room = 32;
constexpr ssize_t float_room = DBL_MAX_10_EXP + 32;
// ... and of the largest long double ("%Lf").
constexpr ssize_t long_float_room = LDBL_MAX_10_EXP + 32;

// One directive, NUL-terminated: "%", at most five flags, a width and a
// precision of up to ten digits each, ".", a length modifier of up to two
// letters and the conversion letter.
class directive {
public:
    void add(char ch) { text_[len_++] = ch; }

    void add_decimal(int value) {
        len_ =
            static_cast<int>(std::to_chars(text_ + len_, text_ + capacity - 2, value).ptr - text_);
    }

    const char *finish() {
        text_[len_] = 0;
        return text_;
    }

    int length() const { return len_; }

private:
    static constexpr int capacity = 40;
    char text_[capacity];
    int len_ = 0;
};

// One bit per flag letter, 0 for any other character.
unsigned flag_bit(char ch) {
    switch (ch) {
    case '-':
        return 1;
    case '+':
        return 2;
    case ' ':
        return 4;
    case '#':
        return 8;
    case '0':
        return 16;
    default:
        return 0;
    }
}

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// A run of digits; a value too large for an int comes back as -1 so that
// the caller reports it like a negative one.
int scan_decimal(const char **cpp) {
    long long value = 0;
    const char *cp = *cpp;
    for (; is_digit(*cp); cp++)
        if (value <= INT_MAX)
            value = value * 10 + (*cp - '0');
    *cpp = cp;
    return value <= INT_MAX ? static_cast<int>(value) : -1;
}

// Copies bytes; false when the buffer could not take them all.
bool put_bytes(VBUF *bp, const char *src, size_t len) {
    auto want = static_cast<ssize_t>(len);
    return vbuf_write(bp, src, want) == want;
}

// Lets snprintf() format one argument into reserved room, then steps over
// what it produced, up to its terminator.
template <typename T> bool put_converted(VBUF *bp, const char *dir, ssize_t room, T arg) {
    if (VBUF_SPACE(bp, room) != 0)
        return false;
    auto *out = reinterpret_cast<char *>(bp->ptr);
    auto size = static_cast<size_t>(bp->cnt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int written = snprintf(out, size, dir, arg);
#pragma GCC diagnostic pop
    auto produced = written < 0 ? 0 : static_cast<ssize_t>(strnlen(out, size));
    bp->ptr += produced;
    bp->cnt -= produced;
    return true;
}

// Plain "%d", "%lu", "%x" and friends without flags, width or precision:
// the common case, formatted without a trip through snprintf().
template <typename T> bool put_plain_integer(VBUF *bp, char conv, T value) {
    if (VBUF_SPACE(bp, int_room) != 0)
        return false;
    auto *out = reinterpret_cast<char *>(bp->ptr);
    int base = conv == 'x' ? 16 : conv == 'o' ? 8 : 10;
    auto produced = std::to_chars(out, out + bp->cnt, value, base).ptr - out;
    bp->ptr += produced;
    bp->cnt -= produced;
    return true;
}

// The C length modifiers: the width of the integer argument.
enum class length_mod { none, hh, h, l, ll, j, z, t, L };

// Takes an optional length modifier and copies it into the directive.
length_mod scan_length(const char **cpp, directive &dir) {
    const char *cp = *cpp;
    length_mod mod = length_mod::none;
    switch (*cp) {
    case 'h':
        mod = cp[1] == 'h' ? length_mod::hh : length_mod::h;
        break;
    case 'l':
        mod = cp[1] == 'l' ? length_mod::ll : length_mod::l;
        break;
    case 'j':
        mod = length_mod::j;
        break;
    case 'z':
        mod = length_mod::z;
        break;
    case 't':
        mod = length_mod::t;
        break;
    case 'L':
        mod = length_mod::L;
        break;
    default:
        return mod;
    }
    int len = mod == length_mod::hh || mod == length_mod::ll ? 2 : 1;
    for (int i = 0; i < len; i++)
        dir.add(*cp++);
    *cpp = cp;
    return mod;
}

// A directive without flags, width or precision whose value needs no
// truncation to a short type.
bool is_plain_integer(const directive &dir, int mod_len, length_mod mod, char conv) {
    return dir.length() == 2 + mod_len && mod != length_mod::h && mod != length_mod::hh &&
           (conv == 'd' || conv == 'u' || conv == 'x' || conv == 'o');
}

// Takes the argument as the signed type S ("%d") or its unsigned twin.
template <typename S>
bool put_integer_as(VBUF *bp, const char *text, ssize_t room, bool plain, char conv, va_list *app) {
    S value = va_arg(*app, S);
    if (conv != 'd') {
        auto uvalue = static_cast<std::make_unsigned_t<S>>(value);
        return plain ? put_plain_integer(bp, conv, uvalue) : put_converted(bp, text, room, uvalue);
    }
    return plain ? put_plain_integer(bp, conv, value) : put_converted(bp, text, room, value);
}

bool put_integer(VBUF *bp, directive &dir, ssize_t room, length_mod mod, int mod_len, char conv,
                 va_list *app) {
    bool plain = is_plain_integer(dir, mod_len, mod, conv);
    const char *text = dir.finish();

    if (conv == 'c') {
        if (mod == length_mod::l)
            return put_converted(bp, text, room, static_cast<wint_t>(va_arg(*app, long)));
        return put_converted(bp, text, room, va_arg(*app, int));
    }
    switch (mod) {
    case length_mod::l:
        return put_integer_as<long>(bp, text, room, plain, conv, app);
    case length_mod::ll:
        return put_integer_as<long long>(bp, text, room, plain, conv, app);
    case length_mod::j:
        return put_integer_as<intmax_t>(bp, text, room, plain, conv, app);
    case length_mod::z:
        return put_integer_as<ssize_t>(bp, text, room, plain, conv, app);
    case length_mod::t:
        return put_integer_as<ptrdiff_t>(bp, text, room, plain, conv, app);
    default:
        // Short arguments arrive promoted to int; snprintf() narrows them.
        return put_integer_as<int>(bp, text, room, plain, conv, app);
    }
}

} // namespace

VBUF *vbuf_print(VBUF *bp, const char *format, va_list ap) {
    // "%m" means the error number at entry: growing the output may change
    // errno, and callers expect formatting to leave it alone.
    int saved_errno = errno;
    const char *cp = format;
    // A copy, so that helpers can take arguments through a pointer on
    // every ABI.
    va_list args;
    va_copy(args, ap);

    while (*cp) {
        if (*cp != '%') {
            const char *run_end = strchrnul(cp, '%');
            if (!put_bytes(bp, cp, static_cast<size_t>(run_end - cp)))
                break;
            cp = run_end;
            continue;
        }
        if (cp[1] == '%') {
            if (VBUF_PUT(bp, '%') < 0)
                break;
            cp += 2;
            continue;
        }

        directive dir;
        dir.add(*cp++);
        // Flags in any order, as C takes them; a repeated one is kept once.
        for (unsigned seen = 0, bit; (bit = flag_bit(*cp)) != 0; cp++) {
            if ((seen & bit) == 0)
                dir.add(*cp);
            seen |= bit;
        }

        int width = 0;
        if (*cp == '*') {
            cp++;
            width = va_arg(args, int);
        } else {
            width = scan_decimal(&cp);
        }
        if (width < 0) {
            msg_warn("%s: bad width %d in %.50s", myname, width, format);
            width = 0;
        } else if (width > 0) {
            dir.add_decimal(width);
        }

        // A "." alone is an explicit precision of 0, as in C. Only an
        // absent precision means no limit.
        bool have_dot = *cp == '.';
        if (have_dot)
            cp++;
        bool have_prec = true;
        int prec = 0;
        if (*cp == '*') {
            cp++;
            prec = va_arg(args, int);
        } else if (is_digit(*cp)) {
            prec = scan_decimal(&cp);
        } else if (!have_dot) {
            have_prec = false;
        }
        if (have_prec && prec < 0) {
            msg_warn("%s: bad precision %d in %.50s", myname, prec, format);
            have_prec = false;
            prec = 0;
        }
        if (have_prec) {
            dir.add('.');
            dir.add_decimal(prec);
        }

        int mod_start = dir.length();
        length_mod mod = scan_length(&cp, dir);
        int mod_len = dir.length() - mod_start;
        if (*cp == 0)
            break;
        char conv = *cp++;
        dir.add(conv);
        ssize_t wide = std::max(width, prec);
        // "L" belongs to the floating conversions only.
        if (mod == length_mod::L && conv != 'e' && conv != 'f' && conv != 'g')
            msg_panic("%s: unknown format type: %c", myname, 'L');

        bool ok = true;
        switch (conv) {
        case 's': {
            // With a precision, look no further than it: "%.*s" is given
            // byte ranges that need not be NUL-terminated. Text that fills
            // the width needs no padding and is copied as it is, so room is
            // only reserved for padded text, which is at most width long.
            const char *str = va_arg(args, const char *);
            size_t len = have_prec ? strnlen(str, static_cast<size_t>(prec)) : strlen(str);
            if (len >= static_cast<size_t>(width))
                ok = put_bytes(bp, str, len);
            else
                ok = put_converted(bp, dir.finish(), width + int_room, str);
            break;
        }
        case 'c':
        case 'd':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            ok = put_integer(bp, dir, wide + int_room, mod, mod_len, conv, &args);
            break;
        case 'e':
        case 'f':
        case 'g':
            if (mod == length_mod::L)
                ok = put_converted(bp, dir.finish(), wide + long_float_room,
                                   va_arg(args, long double));
            else
                ok = put_converted(bp, dir.finish(), wide + float_room, va_arg(args, double));
            break;
        case 'p':
            ok = put_converted(bp, dir.finish(), wide + int_room, va_arg(args, void *));
            break;
        case 'm': {
            const char *text = strerror(saved_errno);
            ok = put_bytes(bp, text, strlen(text));
            break;
        }
        default:
            msg_panic("%s: unknown format type: %c", myname, conv);
        }
        if (!ok)
            break;
    }
    va_end(args);
    errno = saved_errno;
    return bp;
}
