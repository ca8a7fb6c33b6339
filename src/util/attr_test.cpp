/*
 * Checks the attribute list writers and readers against fixed byte strings, in the NUL form and
 * the plain form. Most tests loop over both forms and pick the function under test with print_fn
 * or scan_fn, so one body states the behaviour for both. Writers run inside written_by, which
 * returns the bytes they sent; readers get their input from stream_of. The fixture captures the
 * log, and tests compare its whole text, so an extra warning fails a test just as a missing one
 * does. Tests that run several cases clear the log between them.
 */
#include "attr.h"
#include "base64_code.h"
#include "htable.h"
#include "log_capture.h"
#include "memory_stream.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// ---- seams: captured log lines, streams over pipes ----

class attr : public ::testing::Test {
protected:
    void SetUp() override {
        // Fatal and panic texts also go to standard error, for the death tests.
        log_capture_start(log_echo::text, MSG_FATAL);
        msg_verbose = 0;
    }

    // msg_verbose is a global that some tests set to 1. Left on, it would add lines to the log of
    // later tests, which compare it exactly.
    void TearDown() override { msg_verbose = 0; }

    // Ends each captured line with a newline, so one string comparison checks the number of lines,
    // their order and their text; an empty result means that nothing was logged.
    static std::string all_logged() {
        std::string all;
        for (const std::string &line : logged_texts())
            all += line + "\n";
        return all;
    }
};

enum class form { nul, plain };

const char *form_name(form f) {
    return f == form::nul ? "nul" : "plain";
}

// Both writers have the same variadic signature, so a test can call either through one pointer
// with the same argument list.
ATTR_PRINT_MASTER_FN print_fn(form f) {
    return f == form::nul ? attr_print0 : attr_print_plain;
}

ATTR_SCAN_MASTER_FN scan_fn(form f) {
    return f == form::nul ? attr_scan0 : attr_scan_plain;
}

vstring_ptr new_vstring() {
    return vstring_ptr(vstring_alloc(10));
}

// Takes the length from the VSTRING instead of stopping at a NUL, since decoded data may contain
// zero bytes.
std::string contents(const VSTRING *vp) {
    return std::string(vstring_str(vp), static_cast<size_t>(VSTRING_LEN(vp)));
}

// A nested group: two attributes written or read in place.
struct inner_group {
    unsigned number;
    // Borrowed: the test that fills in the group keeps the buffer alive and frees it.
    VSTRING *text;
};

// Passes its flags on unchanged. The writer must have added ATTR_FLAG_MORE, or the inner call
// would write an end marker in the middle of the outer list. ATTR_TYPE_END here closes only the
// argument list.
int print_inner(ATTR_PRINT_MASTER_FN print, VSTREAM *fp, int flags, const void *ptr) {
    EXPECT_TRUE(flags & ATTR_FLAG_MORE);
    auto *group = static_cast<const inner_group *>(ptr);
    return print(fp, flags, SEND_ATTR_INT("inner", group->number),
                 SEND_ATTR_STR("x", vstring_str(group->text)), ATTR_TYPE_END);
}

int scan_inner(ATTR_SCAN_MASTER_FN scan, VSTREAM *fp, int flags, void *ptr) {
    EXPECT_TRUE(flags & ATTR_FLAG_MORE);
    auto *group = static_cast<inner_group *>(ptr);
    int count = scan(fp, flags, RECV_ATTR_INT("inner", &group->number),
                     RECV_ATTR_STR("x", group->text), ATTR_TYPE_END);
    // The outer reader treats a group as failed only when the callback returns a negative number.
    // A short count, such as the 0 for input that ends right before the group, has to be turned
    // into -1 here.
    return count == 2 ? count : -1;
}

// ---- the typed entries reject wrong C++ types at compile time ----

template <typename T> constexpr bool sends_int = requires(T v) {
    // A requires expression is false, not an error, when the call inside it would not compile.
    // That lets the assertions below state which types are refused as well as which are accepted.
    attr_arg_uint(v);
};

template <typename T> constexpr bool sends_long = requires(T v) {
    attr_arg_ulong(v);
};

template <typename T> constexpr bool receives_int = requires(T p) {
    attr_arg_uint_ptr(p);
};

template <typename T> constexpr bool receives_long = requires(T p) {
    attr_arg_ulong_ptr(p);
};

template <typename T> constexpr bool sends_str = requires(T v) {
    attr_arg_str(v);
};

static_assert(sends_int<int> && sends_int<unsigned> && sends_int<short> && sends_int<bool>);
// The arguments travel through a variadic list, where the callee trusts the type code. A long or a
// double passed where an unsigned int is fetched would be undefined behaviour, so it has to be
// stopped at compile time.
static_assert(!sends_int<long> && !sends_int<unsigned long> && !sends_int<double> &&
              !sends_int<const char *>);
// The long entry also accepts the narrower int, while a double or a pointer is refused.
static_assert(sends_long<long> && sends_long<int> && sends_long<unsigned long>);
static_assert(!sends_long<double> && !sends_long<void *>);
static_assert(receives_int<int *> && receives_int<unsigned *>);
// Pointers must match in width exactly, because the reader stores a whole unsigned int through
// them: a short would be overrun, and a wider long only partly written.
static_assert(!receives_int<long *> && !receives_int<unsigned long *> && !receives_int<short *>);
static_assert(receives_long<long *> && receives_long<unsigned long *>);
static_assert(!receives_long<int *> && !receives_long<unsigned *>);

template <typename T> constexpr bool receives_str = requires(T p) {
    attr_arg_vstring(p);
};

template <typename T> constexpr bool takes_table = requires(T p) {
    attr_arg_table(p);
};

static_assert(sends_str<const char *> && sends_str<char *>);
// A literal nullptr is refused as a place for a result. These checks are about types, so a null
// pointer held in a VSTRING pointer variable is not covered by them.
static_assert(receives_str<VSTRING *> && !receives_str<std::nullptr_t> && !receives_str<char *>);
static_assert(takes_table<HTABLE *> && !takes_table<std::nullptr_t>);
static_assert(!receives_int<std::nullptr_t> && !receives_long<std::nullptr_t>);
static_assert(!sends_str<std::string> && !sends_str<VSTRING *> && !sends_str<std::nullptr_t>);

// ---- golden bytes ----

TEST_F(attr, writes_status_reply_in_both_forms) {
    for (form f : {form::nul, form::plain}) {
        std::string bytes = written_by([&](VSTREAM *fp) {
            EXPECT_EQ(print_fn(f)(fp, ATTR_FLAG_NONE, SEND_ATTR_INT("status", 0),
                                  SEND_ATTR_STR("reason", "ok"), ATTR_TYPE_END),
                      0);
        });
        // The literals are split after "\0" where a digit follows, because "\00" would be read as
        // a single octal escape. The s suffix keeps the embedded NULs, which a conversion from a
        // plain C string would cut off at the first one.
        EXPECT_EQ(bytes, f == form::nul ? "status\0"s
                                          "0\0"s
                                          "reason\0ok\0\0"s
                                        : "status=0\nreason=ok\n\n"s)
            << form_name(f);
    }
}

// Every type, a nested group, and the extremes of the numbers.
const std::string every_type_nul = "n\0"s
                                   "4294967295\0"s
                                   "l\0"s
                                   "18446744073709551615\0"s
                                   "s\0"s
                                   "a=b c\0"s
                                   "d\0"s
                                   "AAH/\0"s
                                   "inner\0"s
                                   "7\0"s
                                   "x\0"s
                                   "y\0"s
                                   "after\0"s
                                   "z\0"s
                                   "key\0"s
                                   "value\0"s
                                   "\0"s;
// The same list as above, line by line. The value "a=b c" shows that only the first "=" of a line
// separates, and "AAH/" is the base64 text of the three bytes 0, 1 and 255.
const std::string every_type_plain = "n=4294967295\n"
                                     "l=18446744073709551615\n"
                                     "s=a=b c\n"
                                     "d=AAH/\n"
                                     "inner=7\n"
                                     "x=y\n"
                                     "after=z\n"
                                     "key=value\n"
                                     "\n";

const std::string &every_type(form f) {
    return f == form::nul ? every_type_nul : every_type_plain;
}

TEST_F(attr, writes_every_type) {
    HTABLE *table = htable_create(0);
    // The table holds a string literal, so it is freed at the end with a null function that leaves
    // the values alone. The cast only satisfies the parameter type; the value is not written to.
    htable_enter(table, "key", const_cast<char *>("value"));
    vstring_ptr text = new_vstring();
    vstring_strcpy(text.get(), "y");
    inner_group group{.number = 7, .text = text.get()};
    // There is no terminating NUL in this array, so sizeof gives exactly the three bytes to send.
    const char data[] = {0, 1, '\xff'};

    for (form f : {form::nul, form::plain}) {
        std::string bytes = written_by([&](VSTREAM *fp) {
            EXPECT_EQ(print_fn(f)(fp, ATTR_FLAG_NONE, SEND_ATTR_INT("n", UINT_MAX),
                                  SEND_ATTR_LONG("l", ULONG_MAX), SEND_ATTR_STR("s", "a=b c"),
                                  SEND_ATTR_DATA("d", sizeof(data), data),
                                  SEND_ATTR_FUNC(print_inner, &group), SEND_ATTR_STR("after", "z"),
                                  SEND_ATTR_HASH(table), ATTR_TYPE_END),
                      0);
        });
        EXPECT_EQ(bytes, every_type(f)) << form_name(f);
    }
    htable_free(table, nullptr);
}

// Reads the very bytes that the writer test expects, so the two tests together show that a list
// survives the trip from writer to reader.
TEST_F(attr, reads_every_type) {
    for (form f : {form::nul, form::plain}) {
        unsigned n = 0;
        unsigned long l = 0;
        vstring_ptr s = new_vstring(), d = new_vstring(), text = new_vstring(),
                    after = new_vstring();
        inner_group group{.number = 0, .text = text.get()};
        HTABLE *table = htable_create(0);
        VSTREAM *fp = stream_of(every_type(f));

        // The count of 7 is made up of n, l, s, d, the nested group as one, after, and the single
        // attribute key that the table absorbs.
        EXPECT_EQ(scan_fn(f)(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT("n", &n), RECV_ATTR_LONG("l", &l),
                             RECV_ATTR_STR("s", s.get()), RECV_ATTR_DATA("d", d.get()),
                             RECV_ATTR_FUNC(scan_inner, &group),
                             RECV_ATTR_STR("after", after.get()), RECV_ATTR_HASH(table),
                             ATTR_TYPE_END),
                  7)
            << form_name(f);
        EXPECT_EQ(n, UINT_MAX);
        EXPECT_EQ(l, ULONG_MAX);
        EXPECT_EQ(contents(s.get()), "a=b c");
        EXPECT_EQ(contents(d.get()), "\0\1\xff"s);
        EXPECT_EQ(group.number, 7u);
        EXPECT_EQ(contents(text.get()), "y");
        EXPECT_EQ(contents(after.get()), "z");
        ASSERT_EQ(table->used, 1);
        EXPECT_STREQ(static_cast<char *>(htable_find(table, "key")), "value");
        EXPECT_EQ(VSTREAM_GETC(fp), VSTREAM_EOF); // the end marker was consumed
        EXPECT_EQ(all_logged(), "");
        // The reader stored allocated copies of the values, so this table is freed with myfree,
        // unlike one filled with literals.
        htable_free(table, myfree);
        vstream_fclose(fp);
    }
}

TEST_F(attr, more_flag_leaves_the_list_open) {
    for (form f : {form::nul, form::plain}) {
        std::string bytes = written_by([&](VSTREAM *fp) {
            // The first call leaves the list open and the second closes it. The bytes must equal
            // those of a single call with both attributes.
            print_fn(f)(fp, ATTR_FLAG_MORE, SEND_ATTR_INT("status", 0), ATTR_TYPE_END);
            print_fn(f)(fp, ATTR_FLAG_NONE, SEND_ATTR_STR("reason", "ok"), ATTR_TYPE_END);
        });
        EXPECT_EQ(bytes, f == form::nul ? "status\0"s
                                          "0\0"s
                                          "reason\0ok\0\0"s
                                        : "status=0\nreason=ok\n\n"s)
            << form_name(f);

        // A reader with the flag leaves the end marker for the next reader.
        unsigned status = 1;
        VSTREAM *fp = stream_of(f == form::nul ? "status\0"s
                                                 "0\0\0"s
                                               : "status=0\n\n"s);
        EXPECT_EQ(scan_fn(f)(fp, ATTR_FLAG_MORE, RECV_ATTR_INT("status", &status), ATTR_TYPE_END),
                  1);
        EXPECT_EQ(status, 0u);
        // Wants nothing but the end marker. Had the first call left part of an attribute behind,
        // ATTR_FLAG_EXTRA would produce a warning, which the log check at the end of the test
        // would catch.
        EXPECT_EQ(scan_fn(f)(fp, ATTR_FLAG_EXTRA, ATTR_TYPE_END), 0);
        EXPECT_EQ(VSTREAM_GETC(fp), VSTREAM_EOF);
        vstream_fclose(fp);
    }
    EXPECT_EQ(all_logged(), "");
}

// ---- what readers make of unexpected, missing and malformed input ----

struct scan_case {
    form f;
    std::string input;
    int flags;
    // The number of attributes converted, or -1 for a failed read.
    int result;
    const char *warning; // logged text, or "" for silence
};

// Each input is read by a call that wants the number status and then the string reason. A result
// of 2 means both were stored, 1 that only status was, and 0 that the read ended before either,
// with or without a warning.
const scan_case scan_cases[] = {
    // End of input before anything, before and inside a name or value.
    {form::nul, "", ATTR_FLAG_STRICT, 0, ""},
    {form::plain, "", ATTR_FLAG_STRICT, 0, ""},
    {form::nul, "stat", 0, -1,
     "unexpected end-of-input from test_input while reading input attribute name"},
    {form::plain, "stat", 0, -1,
     "premature end-of-input on test_input while reading input attribute name"},
    {form::nul, "status\0"s, 0, -1,
     "premature end-of-input on test_input while reading input attribute value"},
    {form::nul,
     "status\0"s
     "0\0"s,
     0, -1, "premature end-of-input on test_input while reading input attribute name"},
    {form::plain, "status=0\n", 0, -1,
     "premature end-of-input on test_input while reading input attribute name"},
    {form::plain, "status=0", 0, -1,
     "premature end-of-input on test_input while reading input attribute value"},
    // An unexpected attribute is skipped, or ends the read under EXTRA.
    {form::nul,
     "queue_id\0"s
     "ABC\0status\0"s
     "0\0reason\0ok\0\0"s,
     0, 2, ""},
    {form::nul,
     "queue_id\0"s
     "ABC\0status\0"s
     "0\0reason\0ok\0\0"s,
     ATTR_FLAG_EXTRA, 0, "unexpected attribute queue_id from test_input (expecting: status)"},
    {form::plain, "queue_id=ABC\nstatus=0\nreason=ok\n\n", 0, 2, ""},
    {form::plain, "queue_id\nstatus=0\nreason=ok\n\n", 0, 2, ""},
    {form::plain, "queue_id=ABC\nstatus=0\nreason=ok\n\n", ATTR_FLAG_EXTRA, 0,
     "unexpected attribute queue_id from test_input (expecting: status)"},
    {form::nul,
     "status\0"s
     "0\0reason\0ok\0extra\0x\0\0"s,
     0, 2, ""},
    {form::nul,
     "status\0"s
     "0\0reason\0ok\0extra\0x\0\0"s,
     ATTR_FLAG_EXTRA, 2,
     "unexpected attribute extra from test_input (expecting: (list terminator))"},
    // The list ends early.
    {form::nul,
     "status\0"s
     "0\0\0"s,
     0, 1, ""},
    {form::nul,
     "status\0"s
     "0\0\0"s,
     ATTR_FLAG_MISSING, 1, "missing attribute reason in input from test_input"},
    {form::plain, "status=0\n\n", ATTR_FLAG_MISSING, 1,
     "missing attribute reason in input from test_input"},
    {form::plain, "status\n\n", 0, -1, "missing value for number attribute status from test_input"},
    {form::plain, "status=0\nreason\n\n", 0, -1,
     "missing value for string attribute reason from test_input"},
    {form::plain, "=0\n\n", 0, -1, "empty attribute name in input from test_input"},
    // Numbers: decimal digits only, within range.
    {form::nul,
     "status\0"s
     "5x\0reason\0ok\0\0"s,
     0, -1, "malformed numerical data from test_input while reading input attribute value: 5x"},
    {form::nul, "status\0\0reason\0ok\0\0"s, 0, -1,
     "malformed numerical data from test_input while reading input attribute value: "},
    {form::plain, "status= 5\nreason=ok\n\n", 0, -1,
     "malformed numerical data from test_input while reading input attribute value:  5"},
    {form::plain, "status=+5\nreason=ok\n\n", 0, -1,
     "malformed numerical data from test_input while reading input attribute value: +5"},
    {form::plain, "status=-1\nreason=ok\n\n", 0, -1,
     "malformed numerical data from test_input while reading input attribute value: -1"},
    {form::plain, "status=4294967296\nreason=ok\n\n", 0, -1,
     "malformed numerical data from test_input while reading input attribute value: 4294967296"},
    {form::plain, "status=99999999999999999999\nreason=ok\n\n", 0, -1,
     "malformed numerical data from test_input while reading input attribute value: "
     "99999999999999999999"},
    {form::plain, "status=0x1\nreason=ok\n\n", 0, -1,
     "malformed numerical data from test_input while reading input attribute value: 0x1"},
    {form::plain, "status=5\0x\nreason=ok\n\n"s, 0, -1,
     "malformed numerical data from test_input while reading input attribute value: 5"},
    {form::plain, "status=4294967295\nreason=ok=fine\n\n", ATTR_FLAG_STRICT, 2, ""},
};

TEST_F(attr, reader_outcomes) {
    for (const scan_case &c : scan_cases) {
        // A failed check inside the loop would otherwise not tell which case it belongs to.
        SCOPED_TRACE(std::string(form_name(c.f)) + " input: " + c.input);
        log_capture_clear();
        unsigned status = 0;
        vstring_ptr reason = new_vstring();
        VSTREAM *fp = stream_of(c.input);
        EXPECT_EQ(scan_fn(c.f)(fp, c.flags, RECV_ATTR_INT("status", &status),
                               RECV_ATTR_STR("reason", reason.get()), ATTR_TYPE_END),
                  c.result);
        EXPECT_EQ(all_logged(), *c.warning ? c.warning + "\n"s : "");
        vstream_fclose(fp);
    }
}

// Covers the two types that the outcome table above leaves out. The first number is one more than
// a 64-bit ULONG_MAX; "!!!!" uses characters outside the base64 alphabet, and "AAA" is not a full
// group of four. An empty data value is valid, unlike an empty number.
TEST_F(attr, reads_long_and_data_values_strictly) {
    struct {
        form f;
        std::string input;
        int result;
        const char *warning;
    } cases[] = {
        {form::plain, "l=18446744073709551616\nd=AA==\n\n", -1,
         "malformed numerical data from test_input while reading input attribute value: "
         "18446744073709551616"},
        {form::nul,
         "l\0"s
         "1\0d\0!!!!\0\0"s,
         -1, "malformed base64 data from test_input while reading input attribute value: !!!!"},
        {form::plain, "l=1\nd=AAA\n\n", -1,
         "malformed base64 data from test_input while reading input attribute value: AAA"},
        {form::plain, "l=1\nd\n\n", -1, "missing value for data attribute d from test_input"},
        {form::plain, "l=1\nd=\n\n", 2, ""},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        log_capture_clear();
        unsigned long l;
        vstring_ptr d = new_vstring();
        VSTREAM *fp = stream_of(c.input);
        EXPECT_EQ(scan_fn(c.f)(fp, 0, RECV_ATTR_LONG("l", &l), RECV_ATTR_DATA("d", d.get()),
                               ATTR_TYPE_END),
                  c.result);
        EXPECT_EQ(all_logged(), *c.warning ? c.warning + "\n"s : "");
        vstream_fclose(fp);
    }
}

// One attribute, and the end marker, in a form.
std::string attribute(form f, const std::string &name, const std::string &value) {
    // The NUL is appended as a character, because appending the literal "\0" as a C string would
    // add nothing.
    return f == form::nul ? name + '\0' + value + '\0' : name + "=" + value + "\n";
}

std::string end_marker(form f) {
    return f == form::nul ? "\0"s : "\n"s;
}

// Only the length matters to the tests, so the bytes are all the same. The text is 4 characters
// for each started group of three bytes.
std::string base64_of(size_t len) {
    vstring_ptr text = new_vstring();
    std::string bytes(len, 'b');
    base64_encode(text.get(), bytes.data(), static_cast<ssize_t>(bytes.size()));
    return contents(text.get());
}

// A peer cannot make a reader grow without bound: a longer name or value
// is malformed, whether it is wanted, skipped, absorbed by a table or
// base64 data.
TEST_F(attr, names_and_values_beyond_the_limits_are_malformed) {
    const std::string name_at_limit(ATTR_NAME_LIMIT, 'n');
    const std::string value_at_limit(ATTR_VALUE_LIMIT, 'v');
    // The limits are written out as numbers in these texts, while the inputs are built from the
    // constants. Changing a limit therefore fails this test until the texts are adjusted.
    const char *name_warning = "input attribute name longer than 4096 bytes from test_input";
    const char *value_warning = "input attribute value longer than 1048576 bytes from test_input";

    struct {
        // Names the case in failure messages, and also selects the read: a text that starts with
        // "data" is read as base64 data, any other as the string reason.
        const char *what;
        // A function, so that each input of about a megabyte is built for the form at hand when
        // its case runs.
        std::function<std::string(form)> input;
        int result;
        const char *warning;
    } cases[] = {
        {.what = "value at the limit",
         .input = [&](form f) { return attribute(f, "reason", value_at_limit) + end_marker(f); },
         .result = 1,
         .warning = ""},
        {.what = "value over the limit",
         .input =
             [&](form f) { return attribute(f, "reason", value_at_limit + "v") + end_marker(f); },
         .result = -1,
         .warning = value_warning},
        {.what = "skipped value over the limit",
         .input =
             [&](form f) {
                 // The unwanted value is read only to be dropped, but it passes through the same
                 // shared buffer, so the limit has to hold for it too.
                 return attribute(f, "other", value_at_limit + "v") + attribute(f, "reason", "ok") +
                        end_marker(f);
             },
         .result = -1,
         .warning = value_warning},
        {.what = "name at the limit",
         .input =
             [&](form f) {
                 // The long name is accepted and then skipped as unexpected, which leaves reason
                 // as the only conversion.
                 return attribute(f, name_at_limit, "x") + attribute(f, "reason", "ok") +
                        end_marker(f);
             },
         .result = 1,
         .warning = ""},
        {.what = "name over the limit",
         .input =
             [&](form f) {
                 return attribute(f, name_at_limit + "n", "x") + attribute(f, "reason", "ok") +
                        end_marker(f);
             },
         .result = -1,
         .warning = name_warning},
        {.what = "data at the limit",
         .input =
             [&](form f) {
                 // 1048576 bytes make 349526 groups, the last one padded, and so 1398104
                 // characters: exactly as much as the reader allows for the text.
                 return attribute(f, "data", base64_of(ATTR_VALUE_LIMIT)) + end_marker(f);
             },
         .result = 1,
         .warning = ""},
        {.what = "data one byte over the limit",
         .input =
             [&](form f) {
                 // One more byte still fits the padded last group, so the text stays at 1398104
                 // characters. Only the check of the decoded length can catch this case, and its
                 // warning names the value limit.
                 return attribute(f, "data", base64_of(ATTR_VALUE_LIMIT + 1)) + end_marker(f);
             },
         .result = -1,
         .warning = value_warning},
        {.what = "data text over the limit",
         .input =
             [&](form f) {
                 // Three more bytes than the limit start another group, giving 1398108 characters.
                 // The read stops inside the text, before any decoding, so the warning names the
                 // text limit instead.
                 return attribute(f, "data", base64_of(ATTR_VALUE_LIMIT + 3)) + end_marker(f);
             },
         .result = -1,
         .warning = "input attribute value longer than 1398104 bytes from test_input"},
    };

    for (form f : {form::nul, form::plain}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(form_name(f)) + ": " + c.what);
            log_capture_clear();
            vstring_ptr reason = new_vstring();
            vstring_ptr data = new_vstring();
            VSTREAM *fp = stream_of(c.input(f));
            int ret = strncmp(c.what, "data", 4) == 0
                          ? scan_fn(f)(fp, 0, RECV_ATTR_DATA("data", data.get()), ATTR_TYPE_END)
                          : scan_fn(f)(fp, 0, RECV_ATTR_STR("reason", reason.get()), ATTR_TYPE_END);
            EXPECT_EQ(ret, c.result);
            EXPECT_EQ(all_logged(), *c.warning ? c.warning + "\n"s : "");
            vstream_fclose(fp);
        }

        // A table absorbs no oversized value either.
        log_capture_clear();
        HTABLE *table = htable_create(0);
        VSTREAM *fp = stream_of(attribute(f, "a", value_at_limit + "v") + end_marker(f));
        EXPECT_EQ(scan_fn(f)(fp, 0, RECV_ATTR_HASH(table), ATTR_TYPE_END), -1);
        // The value is refused while it is being read, before anything is entered under its name.
        EXPECT_EQ(table->used, 0);
        EXPECT_EQ(all_logged(), value_warning + "\n"s);
        htable_free(table, myfree);
        vstream_fclose(fp);
    }
}

TEST_F(attr, hash_read_stops_at_limit) {
    for (form f : {form::nul, form::plain}) {
        log_capture_clear();
        std::string input;
        // The loop includes the limit itself, so it writes one attribute too many: name0 to
        // name1024 are 1025 names for a table that takes 1024.
        for (int i = 0; i <= ATTR_HASH_LIMIT; i++) {
            std::string name = "name" + std::to_string(i);
            input += f == form::nul ? name + '\0' + "v" + '\0' : name + "=v\n";
        }
        input += f == form::nul ? "\0"s : "\n";
        HTABLE *table = htable_create(0);
        VSTREAM *fp = stream_of(input);
        // Reaching the entry limit ends the read with the count so far, not with -1, and the
        // entries already stored stay in the table.
        EXPECT_EQ(scan_fn(f)(fp, 0, RECV_ATTR_HASH(table), ATTR_TYPE_END), ATTR_HASH_LIMIT);
        EXPECT_EQ(table->used, ATTR_HASH_LIMIT);
        EXPECT_EQ(htable_find(table, "name1024"), nullptr);
        EXPECT_EQ(all_logged(), "attribute count exceeds limit 1024 in input from test_input\n");
        htable_free(table, myfree);
        vstream_fclose(fp);
    }
}

// Values of nearly the largest size, more than fit the total: the read
// fails with a warning once the table would hold more than the bound.
TEST_F(attr, slow_hash_read_fails_past_its_total_size) {
    // Below the limit of 1048576 for one value, so that only the limit on the total can stop this
    // read.
    const std::string value(1000 * 1000, 'v');
    // 67108864 / 1000000 is 67, so this makes 69 entries. The first 67 fit, names included; the
    // 68th takes the sum past the limit. That is also far below the 1024 entries at which the
    // other limit would act.
    const int entries = ATTR_HASH_TOTAL_LIMIT / value.size() + 2;
    std::string input;
    for (int i = 0; i < entries; i++)
        input += "n" + std::to_string(i) + '\0' + value + '\0';
    input += '\0';
    HTABLE *table = htable_create(0);
    VSTREAM *fp = stream_of(input);
    EXPECT_EQ(attr_scan0(fp, 0, RECV_ATTR_HASH(table), ATTR_TYPE_END), -1);
    // Two entries never make it into the table: the one that crosses the limit and the one after
    // it.
    EXPECT_LT(table->used, entries);
    EXPECT_EQ(all_logged(), "attribute table exceeds 67108864 bytes in input from test_input\n");
    htable_free(table, myfree);
    vstream_fclose(fp);
}

TEST_F(attr, hash_read_handles_duplicates) {
    for (int flags : {0, ATTR_FLAG_EXTRA}) {
        log_capture_clear();
        HTABLE *table = htable_create(0);
        VSTREAM *fp = stream_of("a=1\na=2\nb=3\n\n");
        // Without the flag all three attributes count, though the table ends up with two entries.
        // With it the read stops at the second "a", after one conversion, and never gets to "b".
        EXPECT_EQ(attr_scan_plain(fp, flags, RECV_ATTR_HASH(table), ATTR_TYPE_END), flags ? 1 : 3);
        EXPECT_STREQ(static_cast<char *>(htable_find(table, "a")), "1");
        EXPECT_EQ(table->used, flags ? 1 : 2);
        EXPECT_EQ(all_logged(), flags ? "duplicate attribute a in input from test_input\n" : "");
        htable_free(table, myfree);
        vstream_fclose(fp);
    }
}

// ---- the writers never let a value change the list's structure ----

TEST_F(attr, writers_refuse_attributes_that_would_forge_the_list) {
    // Each case would change the list if it were written as it stands: the value "x\nstatus=0"
    // would add a status line of its own, and an empty name would pass for the end marker in the
    // NUL form.
    struct {
        form f;
        const char *name;
        const char *value;
        const char *why;
    } cases[] = {
        {form::plain, "client_name", "x\nstatus=0", "value contains CR or LF"},
        {form::plain, "client_name", "x\n", "value contains CR or LF"},
        {form::plain, "client_name", "x\r", "value contains CR or LF"},
        {form::plain, "a=b", "x", "name contains \"=\", CR or LF"},
        {form::plain, "a\nb", "x", "name contains \"=\", CR or LF"},
        {form::plain, "", "x", "empty name"},
        {form::nul, "", "x", "empty name"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(form_name(c.f)) + " name: " + c.name + " value: " + c.value);
        log_capture_clear();
        int result = 0, saved_errno = 0;
        std::string bytes = written_by([&](VSTREAM *fp) {
            // The refused attribute stands between two valid ones, so the checks below also show
            // that neither of those gets out.
            result = print_fn(c.f)(fp, ATTR_FLAG_NONE, SEND_ATTR_STR("request", "ingressd_access"),
                                   SEND_ATTR_STR(c.name, c.value), SEND_ATTR_INT("count", 1),
                                   ATTR_TYPE_END);
            // Saved at once, because later calls, the flush below among them, may change errno.
            saved_errno = errno;
            // The refusal must leave the stream in a failed state, so that a caller who ignores
            // the result of the print call still learns of it when flushing.
            EXPECT_NE(vstream_fflush(fp), 0);
        });
        EXPECT_NE(result, 0);
        EXPECT_EQ(saved_errno, EINVAL);
        EXPECT_EQ(bytes, ""); // not even the attributes before it
        std::vector<std::string> logged = logged_texts();
        // An ASSERT, because the lines after it index the first entry and must not run on an empty
        // list.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(c.why), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find("test_output"), std::string::npos) << logged[0];
    }

    // Table keys and values, and nested groups, are checked the same way.
    HTABLE *table = htable_create(0);
    // Written unchecked, this one value would arrive as two attributes, ok and y.
    htable_enter(table, "ok", const_cast<char *>("x\ny=z"));
    vstring_ptr text = new_vstring();
    vstring_strcpy(text.get(), "a\nb");
    inner_group group{.number = 1, .text = text.get()};
    std::string bytes = written_by([&](VSTREAM *fp) {
        EXPECT_NE(attr_print_plain(fp, 0, SEND_ATTR_HASH(table), ATTR_TYPE_END), 0);
        // The first refusal left the stream in error, which alone could make the next call fail.
        // Clearing it makes the second result depend on the check inside the nested group.
        vstream_clearerr(fp);
        EXPECT_NE(attr_print_plain(fp, 0, SEND_ATTR_FUNC(print_inner, &group),
                                   SEND_ATTR_STR("after", "z"), ATTR_TYPE_END),
                  0);
    });
    EXPECT_EQ(bytes, "");
    htable_free(table, nullptr);
}

TEST_F(attr, verbose_logs_hide_secret_values) {
    // The names show that case does not matter and that the telling word may be just a part of the
    // name.
    EXPECT_TRUE(attr_name_is_secret("password"));
    EXPECT_TRUE(attr_name_is_secret("sasl_PASSWD"));
    EXPECT_TRUE(attr_name_is_secret("client_secret"));
    EXPECT_FALSE(attr_name_is_secret("sasl_username"));

    msg_verbose = 1;
    for (form f : {form::nul, form::plain}) {
        log_capture_clear();
        HTABLE *table = htable_create(0);
        htable_enter(table, "passwd", const_cast<char *>("hunter2"));
        std::string bytes = written_by([&](VSTREAM *fp) {
            // The password goes out both as a plain attribute and as a table entry, since the
            // writer logs these in different ways.
            print_fn(f)(fp, 0, SEND_ATTR_STR("user", "alice"), SEND_ATTR_STR("password", "hunter2"),
                        SEND_ATTR_HASH(table), ATTR_TYPE_END);
        });
        htable_free(table, nullptr);
        EXPECT_NE(bytes.find("hunter2"), std::string::npos); // sent, of course

        vstring_ptr user = new_vstring(), password = new_vstring();
        VSTREAM *fp = stream_of(bytes);
        // Only two of the three attributes are wanted. The passwd entry from the table is skipped
        // on the way to the end marker, and its value must be hidden in the verbose log as well.
        EXPECT_EQ(scan_fn(f)(fp, 0, RECV_ATTR_STR("user", user.get()),
                             RECV_ATTR_STR("password", password.get()), ATTR_TYPE_END),
                  2);
        vstream_fclose(fp);
        EXPECT_EQ(contents(password.get()), "hunter2");

        // Skipped and malformed values stay hidden too.
        fp = stream_of(f == form::nul ? "secret\0hunter2\0passwd\0hunter2\0\0"s
                                      : "secret=hunter2\npasswd=hunter2\n\n"s);
        unsigned number;
        // The secret attribute is skipped, then passwd is found and refused because its value is
        // not a number. This covers the verbose line for a skipped value and the warning that
        // would quote a malformed one.
        EXPECT_EQ(scan_fn(f)(fp, 0, RECV_ATTR_INT("passwd", &number), ATTR_TYPE_END), -1);
        vstream_fclose(fp);

        std::string all = all_logged();
        // An ordinary value has to show up in the log; otherwise the check after this one would
        // also pass with nothing logged.
        EXPECT_NE(all.find("alice"), std::string::npos) << all;
        EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    }
}

// Input that ends anywhere inside a list is a failure, never a short
// count that looks like a complete reply.
TEST_F(attr, every_truncation_of_a_list_fails) {
    for (form f : {form::nul, form::plain}) {
        const std::string &whole = every_type(f);
        // Starts at 1, because empty input is a valid read that returns 0, and stops one byte
        // short of the complete list.
        for (size_t len = 1; len < whole.size(); len++) {
            SCOPED_TRACE(std::string(form_name(f)) + " length " + std::to_string(len));
            log_capture_clear();
            unsigned n;
            unsigned long l;
            vstring_ptr s = new_vstring(), d = new_vstring(), text = new_vstring(),
                        after = new_vstring();
            inner_group group{.number = 0, .text = text.get()};
            HTABLE *table = htable_create(0);
            VSTREAM *fp = stream_of(whole.substr(0, len));
            // The cuts fall inside names and values, between attributes and inside the nested
            // group. In the last case the inner read may give a short count, which scan_inner
            // turns into the failure expected here.
            EXPECT_EQ(scan_fn(f)(fp, ATTR_FLAG_STRICT, RECV_ATTR_INT("n", &n),
                                 RECV_ATTR_LONG("l", &l), RECV_ATTR_STR("s", s.get()),
                                 RECV_ATTR_DATA("d", d.get()), RECV_ATTR_FUNC(scan_inner, &group),
                                 RECV_ATTR_STR("after", after.get()), RECV_ATTR_HASH(table),
                                 ATTR_TYPE_END),
                      -1);
            htable_free(table, myfree);
            vstream_fclose(fp);
        }
    }
}

// Hands out its bytes once, then reports a time-out.
ssize_t read_then_time_out(int, void *buf, size_t len, int, void *context) {
    auto *rest = static_cast<std::string *>(context);
    // With everything handed out, the next call fails with ETIMEDOUT. Returning 0 instead would
    // mean the end of input, which the reader reports differently.
    if (rest->empty()) {
        errno = ETIMEDOUT;
        return -1;
    }
    // The caller may ask for less than what is left, so the part handed out is removed and the
    // remainder waits for the next call.
    size_t n = std::min(len, rest->size());
    memcpy(buf, rest->data(), n);
    rest->erase(0, n);
    return static_cast<ssize_t>(n);
}

TEST_F(attr, time_out_inside_a_list_is_reported_as_such) {
    for (form f : {form::nul, form::plain}) {
        log_capture_clear();
        // One complete attribute without the end marker. The time-out thus strikes when the reader
        // looks for the next name and has read none of it.
        std::string rest = f == form::nul ? "status\0"s
                                            "0\0"s
                                          : "status=0\n"s;
        VSTREAM *fp = stream_of("");
        // Replaces the stream's read function, so the input no longer comes from the empty string.
        // The stream keeps the address of rest, which must stay in place until the stream is
        // closed.
        vstream_control(fp, CA_VSTREAM_CTL_READ_FN(read_then_time_out),
                        CA_VSTREAM_CTL_CONTEXT(&rest), CA_VSTREAM_CTL_END);
        unsigned status;
        EXPECT_EQ(scan_fn(f)(fp, 0, RECV_ATTR_INT("status", &status), ATTR_TYPE_END), -1);
        EXPECT_EQ(all_logged(), "timeout on test_input while reading input attribute name\n")
            << form_name(f);
        vstream_fclose(fp);
    }
}

// Reads nothing and logs nothing, so its return value is all that the outer reader has to go by.
int failing_group(ATTR_SCAN_MASTER_FN, VSTREAM *, int, void *) {
    return -1;
}

TEST_F(attr, failed_nested_group_fails_the_read) {
    unsigned status = 0;
    VSTREAM *fp = stream_of("status=0\n\n");
    // The input is a complete list that would satisfy status, so the -1 can only come from the
    // group. The reader gives up at the group and does not go on to status.
    EXPECT_EQ(attr_scan_plain(fp, 0, RECV_ATTR_FUNC(failing_group, nullptr),
                              RECV_ATTR_INT("status", &status), ATTR_TYPE_END),
              -1);
    vstream_fclose(fp);
}

TEST_F(attr, verbose_logs_name_every_step) {
    msg_verbose = 1;
    HTABLE *table = htable_create(0);
    htable_enter(table, "key", const_cast<char *>("value"));
    const char data[] = "abc";
    std::string bytes = written_by([&](VSTREAM *fp) {
        // Three of the four bytes in data are sent, leaving out the terminating NUL. The log gives
        // the size of the blob and not its content.
        attr_print_plain(fp, 0, SEND_ATTR_INT("status", 5), SEND_ATTR_LONG("size", 7),
                         SEND_ATTR_STR("reason", "ok"), SEND_ATTR_DATA("blob", 3, data),
                         SEND_ATTR_HASH(table), ATTR_TYPE_END);
    });
    htable_free(table, nullptr);
    EXPECT_EQ(all_logged(), "send attr status = 5\n"
                            "send attr size = 7\n"
                            "send attr reason = ok\n"
                            "send attr blob = [data 3 bytes]\n"
                            "send attr name key value value\n");

    log_capture_clear();
    unsigned status;
    VSTREAM *fp = stream_of("status=5\n\n");
    EXPECT_EQ(attr_scan_plain(fp, 0, RECV_ATTR_INT("status", &status), ATTR_TYPE_END), 1);
    vstream_fclose(fp);
    // After status the reader goes on to look for the terminator, which gives the second wanted
    // line. The end marker is read as an empty name and therefore logged as (end).
    EXPECT_EQ(all_logged(), "test_input: wanted attribute: status\n"
                            "input attribute name: status\n"
                            "input attribute value: 5\n"
                            "test_input: wanted attribute: (list terminator)\n"
                            "input attribute name: (end)\n");
}

TEST_F(attr, misuse_is_a_panic) {
    // A death test runs its statement in a child process, so the table and the stream need no
    // cleaning up.
    auto scan_with_hash_not_last = [] {
        HTABLE *table = htable_create(0);
        unsigned n;
        // The stream must hold at least one byte, as a reader that finds no input at all returns 0
        // before it looks at its arguments. A lone end marker is enough, since the check comes
        // before the first name is read.
        attr_scan0(stream_of("\0"s), 0, RECV_ATTR_HASH(table), RECV_ATTR_INT("n", &n),
                   ATTR_TYPE_END);
    };
    EXPECT_DEATH(scan_with_hash_not_last(),
                 "attr_scan0: ATTR_TYPE_HASH not followed by ATTR_TYPE_END");
    // The value 8 is a bit outside ATTR_FLAG_ALL, and the panic text shows it in hexadecimal.
    EXPECT_DEATH({ attr_print_plain(VSTREAM_ERR, 8, ATTR_TYPE_END); },
                 "attr_print_plain: bad flags: 0x8");
    EXPECT_DEATH({ attr_print0(VSTREAM_ERR, 0, 99, ATTR_TYPE_END); },
                 "attr_print0: unknown type code: 99");
    // Again there is some input, so that the reader gets as far as the unknown type code. It
    // panics there before reading any name.
    EXPECT_DEATH({ attr_scan_plain(stream_of("x=1\n\n"), 0, 99, ATTR_TYPE_END); },
                 "attr_scan_plain: unknown type code: 99");
}

} // namespace
