// vbuf_print_test.cpp - the formatter: golden output per directive shape,
// agreement with snprintf, bad widths and precisions, "%m", incomplete
// directives, output failure and the panic for unknown conversions.
#include "log_capture.h"
#include "msg.h"
#include "test_support.h"
#include "vbuf_print.h"
#include "vstring.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Formats into a string that starts with room for one byte.
std::string vformat_text(const char *fmt, va_list ap) {
    // Starting at one byte means that longer output must grow the string while it is being
    // formatted, so the tests also exercise the growth paths.
    VSTRING *vp = vstring_alloc(1);
    vstring_vsprintf(vp, fmt, ap);
    // The length comes from the string's own count, not from a terminator, so a stray NUL byte in
    // the output would show up as a mismatch.
    std::string text(vstring_str(vp), static_cast<size_t>(VSTRING_LEN(vp)));
    vstring_free(vp);
    return text;
}

// Formats without the compiler's format check, so that deliberately bad
// formats can be tried.
std::string unchecked_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(fmt, ap);
    va_end(ap);
    return text;
}

// The numbers name the format as argument 1 and the first value as argument 2. The attribute sits
// on a separate declaration because GCC rejects it in this position on a definition.
std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format_text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(fmt, ap);
    va_end(ap);
    return text;
}

std::string c_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The C library's answer, used as the expected text. Output is cut at 1023 bytes, which is enough
// for the largest double under "%f" (309 digits, a point and six decimals) but not for the largest
// long double.
std::string c_format(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

class vbuf_print_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Panics go to standard error, for forked children.
        log_capture_start(log_echo::labelled, MSG_PANIC);
    }
};

// One row of a table. The text in `got` is produced while the table is being built, so a panic in
// one row ends the test before any row is compared.
struct golden {
    const char *what;
    std::string got;
    std::string want;
};

// Covers both routes for strings. Text that fills the width is copied directly, as "abcdef" for
// "%5s"; shorter text goes through snprintf(), as in "%4.2s", where two bytes of "abc" are fewer
// than the width of 4.
TEST_F(vbuf_print_test, string_width_and_precision) {
    int zero = 0;
    golden cases[] = {
        {.what = "left adjusted", .got = format_text("%-5s|", "ab"), .want = "ab   |"},
        {.what = "right adjusted", .got = format_text("%5s|", "ab"), .want = "   ab|"},
        {.what = "longer than width", .got = format_text("%5s", "abcdef"), .want = "abcdef"},
        {.what = "precision", .got = format_text("%.2s", "abcdef"), .want = "ab"},
        {.what = "width and precision", .got = format_text("%4.2s|", "abc"), .want = "  ab|"},
        {.what = "no precision", .got = format_text("%s", "abc"), .want = "abc"},
        {.what = "explicit precision 0", .got = format_text("[%.0s]", "abc"), .want = "[]"},
        {.what = "computed precision 0", .got = format_text("[%.*s]", zero, "abc"), .want = "[]"},
        {.what = "computed precision", .got = format_text("%.*s", 3, "abcdef"), .want = "abc"},
        {.what = "a lone dot", .got = unchecked_format("[%.s]", "abc"), .want = "[]"},
        {.what = "empty string", .got = format_text("[%s]", ""), .want = "[]"},
        {.what = "bytes above 127", .got = format_text("%s", "\xe9\xff"), .want = "\xe9\xff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // A lone dot and a computed precision of 0 are valid, so they must not take the branch that
    // warns about bad values.
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

// Bare "%d", "%u", "%x" and "%o", with or without "l", are converted by std::to_chars(); a flag,
// width or precision, or "%X", leads to snprintf() instead. For "%c" with 0, snprintf() stores a
// NUL, the formatter counts output only up to the first NUL, and so nothing is added.
TEST_F(vbuf_print_test, numbers_characters_and_percent) {
    // Only its address matters. How "%p" looks is up to the C library, so the expected text is
    // taken from there.
    int pointee = 0;
    golden cases[] = {
        {.what = "star width", .got = format_text("%*d", 4, 7), .want = "   7"},
        {.what = "long", .got = format_text("%ld", 1L << 40), .want = "1099511627776"},
        {.what = "long minimum",
         .got = format_text("%ld", LONG_MIN),
         .want = "-9223372036854775808"},
        {.what = "int minimum", .got = format_text("%d", INT_MIN), .want = "-2147483648"},
        {.what = "unsigned", .got = format_text("%u", UINT_MAX), .want = "4294967295"},
        {.what = "unsigned long",
         .got = format_text("%lu", ULONG_MAX),
         .want = "18446744073709551615"},
        {.what = "hex",
         .got = format_text("%x %X %lx", 255, 255U, 0xabcdefL),
         .want = "ff FF abcdef"},
        {.what = "octal", .got = format_text("%o %lo", 8, 64L), .want = "10 100"},
        {.what = "zero padding", .got = format_text("%05d", 42), .want = "00042"},
        {.what = "sign", .got = format_text("%+d %+d", 5, -5), .want = "+5 -5"},
        {.what = "all flags", .got = unchecked_format("[%-+05d]", 42), .want = "[+42  ]"},
        {.what = "precision of digits", .got = format_text("%.4d", 7), .want = "0007"},
        {.what = "character", .got = format_text("%c%c", 'o', 'k'), .want = "ok"},
        {.what = "character 0", .got = format_text("a%cb", 0), .want = "ab"},
        {.what = "percent", .got = format_text("100%%"), .want = "100%"},
        {.what = "wide field", .got = format_text("%300d", 1), .want = std::string(299, ' ') + "1"},
        {.what = "float", .got = format_text("%.3f", 3.14159), .want = "3.142"},
        {.what = "largest double",
         .got = format_text("%f", 1.7976931348623157e308),
         .want = c_format("%f", 1.7976931348623157e308)},
        {.what = "exponent", .got = format_text("%e", 12345.678), .want = "1.234568e+04"},
        {.what = "general", .got = format_text("%g", 0.0001), .want = "0.0001"},
        {.what = "pointer",
         .got = format_text("%p", static_cast<void *>(&pointee)),
         .want = c_format("%p", static_cast<void *>(&pointee))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// "%Lf" and its kin take a long double, up to the largest one (4933
// digits before the point), as snprintf() formats it.
TEST_F(vbuf_print_test, long_double_conversions) {
    EXPECT_EQ(format_text("%Lf", 1.5L), "1.500000");
    // -2.25 lies exactly halfway between two one-digit results and rounds to the even one, -2.2;
    // the width of 8 then adds four blanks.
    EXPECT_EQ(format_text("%.2Le|%Lg|%8.1Lf", 12345.678L, 0.0001L, -2.25L),
              "1.23e+04|0.0001|    -2.2");
    // The integer after the long double shows that the argument was taken with its full size;
    // reading it as a double would leave the argument list out of step.
    EXPECT_EQ(format_text("%Lf %d", 0.5L, 7), "0.500000 7");
    // The extra 64 bytes hold the first digit, the point, six decimals and the terminator, which
    // the exponent limit does not count.
    std::vector<char> want(LDBL_MAX_10_EXP + 64);
    snprintf(want.data(), want.size(), "%Lf", LDBL_MAX);
    EXPECT_EQ(format_text("%Lf", LDBL_MAX), std::string(want.data()));
}

TEST_F(vbuf_print_test, agrees_with_snprintf_on_mixed_formats) {
    // Arguments of different types alternate, so taking one with the wrong type can also spoil
    // those after it. The list must stay identical in both calls.
    EXPECT_EQ(format_text("%-8.3f|%+05d|%x|%lo|%-6c|%012.3e|%g|%10.4s|%-10ld|", 2.5, 17, 0xbeef,
                          0777L, 'z', -1234.5, 1e-10, "abcdefgh", -99L),
              c_format("%-8.3f|%+05d|%x|%lo|%-6c|%012.3e|%g|%10.4s|%-10ld|", 2.5, 17, 0xbeef, 0777L,
                       'z', -1234.5, 1e-10, "abcdefgh", -99L));
}

// What the compiler accepts in a checked format must not panic: the C
// length modifiers and flags go to snprintf() with their argument types.
TEST_F(vbuf_print_test, c_length_modifiers_and_flags) {
    // Short types never use the fast path, because snprintf() has to narrow the promoted int:
    // 65537 under "%hu" leaves 1, and so does 257 under "%hhu". Repeated flags are dropped while
    // parsing, so "%--+-4d" reaches snprintf() as "%-+4d".
    golden cases[] = {
        {.what = "size_t",
         .got = format_text("%zu %zx", SIZE_MAX, size_t{255}),
         .want = c_format("%zu %zx", SIZE_MAX, size_t{255})},
        {.what = "ssize_t", .got = format_text("%zd", ssize_t{-3}), .want = "-3"},
        {.what = "intmax_t",
         .got = format_text("%jd %ju", INTMAX_MIN, UINTMAX_MAX),
         .want = c_format("%jd %ju", INTMAX_MIN, UINTMAX_MAX)},
        {.what = "ptrdiff_t", .got = format_text("%td", ptrdiff_t{-40}), .want = "-40"},
        {.what = "long long",
         .got = format_text("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0xabcLL),
         .want = c_format("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 0xabcLL)},
        {.what = "short",
         .got = format_text("%hd %hu", static_cast<short>(-2), static_cast<unsigned short>(65535)),
         .want = "-2 65535"},
        {.what = "short narrows", .got = unchecked_format("%hu|%hhu", 65537, 257), .want = "1|1"},
        {.what = "char", .got = format_text("%hhd", static_cast<signed char>(-1)), .want = "-1"},
        {.what = "space flag", .got = format_text("[% d|% d]", 5, -5), .want = "[ 5|-5]"},
        {.what = "alternate form",
         .got = format_text("%#x %#o %#.0f", 255, 8, 1.0),
         .want = "0xff 010 1."},
        {.what = "flags in any order", .got = unchecked_format("[%0-5d]", 42), .want = "[42   ]"},
        {.what = "repeated flag", .got = unchecked_format("[%--+-4d]", 1), .want = "[+1  ]"},
        {.what = "flags with modifiers",
         .got = format_text("[%-#12.5llx|%0+8zd|% 05hd]", 0x1fULL, ssize_t{7}, short{3}),
         .want = c_format("[%-#12.5llx|%0+8zd|% 05hd]", 0x1fULL, ssize_t{7}, short{3})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(logged_texts(MSG_WARN).empty());
}

TEST_F(vbuf_print_test, negative_width_or_precision_warns_and_is_ignored) {
    // This differs from C, where a width of -4 means left adjustment in 4 columns. Here the width
    // becomes 0, and since the star's argument has already been taken, 7 is still the value
    // printed.
    EXPECT_EQ(format_text("%*d|", -4, 7), "7|");
    EXPECT_EQ(format_text("%.*s|", -1, "abc"), "abc|");
    // Comparing whole vectors also proves that each bad value is reported once and in order.
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{"vbuf_print: bad width -4 in %*d|",
                                        "vbuf_print: bad precision -1 in %.*s|"}));

    // A width too large for an int is reported like a negative one.
    log_capture_clear();
    // The scan stops accumulating at 9999999999, which is above INT_MAX, but still steps over the
    // last digit. The width is then -1 and parsing resumes at the "d".
    EXPECT_EQ(unchecked_format("%99999999999d", 5), "5");
    EXPECT_EQ(logged_texts(MSG_WARN),
              (std::vector<std::string>{"vbuf_print: bad width -1 in %99999999999d"}));
}

TEST_F(vbuf_print_test, error_text_is_that_of_errno_at_the_call) {
    errno = ENOENT;
    // Copied at once, because strerror() may reuse its buffer in a later call.
    std::string want = strerror(ENOENT);
    EXPECT_EQ(unchecked_format("open: %m."), "open: " + want + ".");
    // Flags, width and precision are parsed for "%m" but have no effect: the text is neither
    // padded nor cut.
    EXPECT_EQ(unchecked_format("%20m|%-3.2m"), want + "|" + want);
    // The formatter puts back the value it saw at entry, which is also why the second call above
    // still finds ENOENT.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(vbuf_print_test, incomplete_directive_at_the_end_adds_nothing) {
    // The formats end after a flag, the percent sign, a width, a precision, a length modifier and
    // several flags. The formatter stops before taking an argument, so passing none is fine here.
    for (const char *fmt : {"ab%-", "ab%", "ab%5", "ab%.3", "ab%l", "ab%-+0"})
        EXPECT_EQ(unchecked_format(fmt), "ab") << fmt;
}

TEST_F(vbuf_print_test, plain_text_grows_a_one_byte_string) {
    std::string text(1000, 'p');
    // Without a percent sign the whole format is a single run, copied in pieces as the buffer
    // makes room.
    EXPECT_EQ(unchecked_format(text.c_str()), text);
}

// A fixed 8-byte area whose operations fail once it is full.
struct fixed_buffer {
    VBUF vbuf{};
    unsigned char area[8]{};
};

// Serves as both the refill and the flush operation. The nonzero result is what makes the buffer
// core give up.
int fixed_full(VBUF *bp) {
    bp->flags |= VBUF_FLAG_WR_ERR;
    return -1;
}

// Grants a reservation only if it fits in what is left, and never moves or grows the area.
int fixed_space(VBUF *bp, ssize_t len) {
    return len > bp->cnt ? fixed_full(bp) : 0;
}

// Suits only formats that overflow the area, since it expects the write error flag to be set after
// each call.
std::string print_fixed(const char *fmt, ...) {
    fixed_buffer fb;
    // A positive count means room for writing, so the buffer starts empty with all 8 bytes
    // available.
    fb.vbuf = VBUF{.flags = VBUF_FLAG_FIXED,
                   .data = fb.area,
                   .len = sizeof(fb.area),
                   .cnt = sizeof(fb.area),
                   .ptr = fb.area,
                   .get_ready = fixed_full,
                   .put_ready = fixed_full,
                   .space = fixed_space};
    va_list ap;
    va_start(ap, fmt);
    vbuf_print(&fb.vbuf, fmt, ap);
    va_end(ap);
    EXPECT_TRUE(fb.vbuf.flags & VBUF_FLAG_WR_ERR) << fmt;
    // Nothing terminates the area, so the length is the distance the write position has moved.
    return std::string(reinterpret_cast<char *>(fb.area),
                       static_cast<size_t>(fb.vbuf.ptr - fb.area));
}

TEST_F(vbuf_print_test, stops_when_the_buffer_cannot_make_room) {
    // The block copy stores 8 of the 10 bytes and returns a short count, which ends the
    // formatting. The bytes already stored stay.
    EXPECT_EQ(print_fixed("abcdefghij"), "abcdefgh");
    // Reserving room for the number fails: nothing after it is printed.
    EXPECT_EQ(print_fixed("ab%dcd", 5), "ab");
    // Here the single-byte store for "%%" is what fails, with the area already full, so the "x" is
    // never reached.
    EXPECT_EQ(print_fixed("abcdefgh%%x"), "abcdefgh");
}

TEST_F(vbuf_print_test, precision_bounds_how_far_a_string_is_read) {
    // "abc" ends right before an inaccessible page: a directive with a
    // precision must not look for a terminator beyond it.
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two pages are mapped so that the second can be closed off; reading a single byte past the
    // text then faults instead of going unnoticed.
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *area = static_cast<char *>(map);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    const char *tail = static_cast<const char *>(memcpy(area + page - 3, "abc", 3));
    // The first two directives are copied directly, and the last two are padded by snprintf(), so
    // both routes must respect the precision.
    EXPECT_EQ(format_text("[%.3s|%.*s|%5.3s|%-4.2s]", tail, 2, tail, tail, tail),
              "[abc|ab|  abc|ab  ]");
    munmap(map, 2 * page);

    // A precision far beyond the text reserves no room for it.
    VSTRING *vp = vstring_alloc(1);
    // The precision is 16777216, but only the 3 bytes found are copied. Reserving by precision
    // would push the buffer far past the limit checked below.
    vstring_sprintf(vp, "%.*s", 1 << 24, "abc");
    EXPECT_STREQ(vstring_str(vp), "abc");
    EXPECT_LT(vp->vbuf.len, 1024);
    vstring_free(vp);
}

TEST_F(vbuf_print_test, unknown_conversions_panic) {
    // At most two length letters are taken, so in "%llld" the third "l" is read as the conversion.
    // "%Ld" fails a separate check, which names the "L" and not the "d".
    struct {
        const char *fmt;
        const char *want;
    } cases[] = {
        {.fmt = "%llld", .want = "vbuf_print: unknown format type: l"},
        {.fmt = "%hhhd", .want = "vbuf_print: unknown format type: h"},
        {.fmt = "%zzd", .want = "vbuf_print: unknown format type: z"},
        {.fmt = "%i", .want = "vbuf_print: unknown format type: i"},
        {.fmt = "%n", .want = "vbuf_print: unknown format type: n"},
        {.fmt = "%E", .want = "vbuf_print: unknown format type: E"},
        {.fmt = "%G", .want = "vbuf_print: unknown format type: G"},
        {.fmt = "%Ld", .want = "vbuf_print: unknown format type: L"},
    };

    for (const auto &c : cases) {
        // A panic ends the process, so each format runs in a child. The two extra arguments are
        // never taken, because the panic comes first.
        child_result r = run_in_child([&] { unchecked_format(c.fmt, 1L, 2L); });
        EXPECT_TRUE(r.killed_by(SIGABRT)) << c.fmt;
        // An exact match, so anything else the child wrote to standard error would fail the test
        // too.
        EXPECT_EQ(r.err, std::string("panic: ") + c.want + "\n") << c.fmt;
    }
}

} // namespace
