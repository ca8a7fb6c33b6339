// attr_scan.cpp - read attribute lists in the NUL and the plain form.
//
// Both forms share the matching of expected attributes against what
// arrives; they differ only in how a name and a value are read.

#include "attr.h"
#include "base64_code.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

const char name_context[] = "input attribute name";
const char value_context[] = "input attribute value";

// What reading an attribute name found.
enum class name_kind {
    failed,     // read error, end of input or malformed name (warning logged)
    end,        // the end marker
    with_value, // a name; its value follows
    bare,       // a name without value (plain form: a line without "=")
};

// The hide test comes first, so an empty secret shows as (hidden); any other empty string, a value
// as well as the end marker, shows as (end).
void log_read(const char *context, const VSTRING *buf, bool hide) {
    if (msg_verbose)
        msg_info("%s: %s", context,
                 hide               ? "(hidden)"
                 : VSTRING_LEN(buf) ? vstring_str(buf)
                                    : "(end)");
}

const char *loggable(const char *name, const char *value) {
    return attr_name_is_secret(name) ? "(hidden)" : value;
}

// The base64 text of a value at the value limit.
constexpr ssize_t data_text_limit = (ATTR_VALUE_LIMIT + 2) / 3 * 4;

void warn_too_long(VSTREAM *fp, const char *context, ssize_t limit) {
    msg_warn("%s longer than %ld bytes from %s", context, static_cast<long>(limit),
             VSTREAM_PATH(fp));
}

// Whether one more byte may be added to a string being read; warns when
// not.
bool has_room(VSTREAM *fp, const VSTRING *buf, const char *context, ssize_t limit) {
    // Asked before a byte is added, so a string of exactly limit bytes passes: with a limit of
    // 4096, the 4097th byte is the first one refused.
    if (VSTRING_LEN(buf) < limit)
        return true;
    warn_too_long(fp, context, limit);
    return false;
}

// Name and value: bytes up to and including a NUL.
struct nul_form {
    static constexpr const char *myname = "attr_scan0";
    // Handed to ATTR_TYPE_FUNC callbacks, so that a nested group is read in the same form as the
    // list around it.
    static constexpr ATTR_SCAN_MASTER_FN master = attr_scan0;

    static int get_string(VSTREAM *fp, VSTRING *buf, const char *context, ssize_t limit,
                          bool hide) {
        int ch;

        VSTRING_RESET(buf);
        while ((ch = VSTREAM_GETC(fp)) != VSTREAM_EOF && ch != 0) {
            // The rest of the string stays unread and the buffer unterminated, so callers give up
            // on the list without looking at the buffer.
            if (!has_room(fp, buf, context, limit))
                return -1;
            VSTRING_ADDCH(buf, ch);
        }
        VSTRING_TERMINATE(buf);
        if (ch == VSTREAM_EOF) {
            // An empty buffer means the input stopped between two strings. "status" with its NUL
            // and nothing more gets this warning for the missing value, while "stat" alone gets
            // the one below for a name that broke off.
            if (VSTRING_LEN(buf) == 0)
                msg_warn("%s on %s while reading %s",
                         vstream_ftimeout(fp) ? "timeout" : "premature end-of-input",
                         VSTREAM_PATH(fp), context);
            else
                msg_warn("unexpected end-of-input from %s while reading %s", VSTREAM_PATH(fp),
                         context);
            return -1;
        }
        log_read(context, buf, hide);
        return 0;
    }

    static name_kind get_name(VSTREAM *fp, VSTRING *buf) {
        if (get_string(fp, buf, name_context, ATTR_NAME_LIMIT, false) < 0)
            return name_kind::failed;
        return VSTRING_LEN(buf) == 0 ? name_kind::end : name_kind::with_value;
    }

    static int get_value(VSTREAM *fp, VSTRING *buf, bool hide, ssize_t limit = ATTR_VALUE_LIMIT) {
        return get_string(fp, buf, value_context, limit, hide);
    }
};

// A name ends at the first "=" or newline, a value at the newline; an
// empty line is the end marker.
struct plain_form {
    static constexpr const char *myname = "attr_scan_plain";
    static constexpr ATTR_SCAN_MASTER_FN master = attr_scan_plain;

    // Returns the delimiter that ended the string, or VSTREAM_EOF on any failure, an oversized
    // string included. Only names stop at "=", so the line "s=a=b c" gives the name "s" and the
    // value "a=b c".
    static int get_string(VSTREAM *fp, VSTRING *buf, const char *context, ssize_t limit,
                          bool stop_at_equals, bool hide) {
        int ch;

        VSTRING_RESET(buf);
        while ((ch = VSTREAM_GETC(fp)) != VSTREAM_EOF && ch != '\n' &&
               (ch != '=' || !stop_at_equals)) {
            if (!has_room(fp, buf, context, limit))
                return VSTREAM_EOF;
            VSTRING_ADDCH(buf, ch);
        }
        VSTRING_TERMINATE(buf);
        // A last line without its newline counts as cut off even when text was read: "status=0"
        // followed by the end of input fails.
        if (ch == VSTREAM_EOF) {
            msg_warn("%s on %s while reading %s",
                     vstream_ftimeout(fp) ? "timeout" : "premature end-of-input", VSTREAM_PATH(fp),
                     context);
            return VSTREAM_EOF;
        }
        log_read(context, buf, hide);
        return ch;
    }

    static name_kind get_name(VSTREAM *fp, VSTRING *buf) {
        int ch = get_string(fp, buf, name_context, ATTR_NAME_LIMIT, true, false);

        if (ch == VSTREAM_EOF)
            return name_kind::failed;
        if (ch == '\n')
            return VSTRING_LEN(buf) == 0 ? name_kind::end : name_kind::bare;
        // "=value" would otherwise pass as the end marker and leave the
        // value to be read as the start of the next list.
        if (VSTRING_LEN(buf) == 0) {
            msg_warn("empty attribute name in input from %s", VSTREAM_PATH(fp));
            return name_kind::failed;
        }
        return name_kind::with_value;
    }

    static int get_value(VSTREAM *fp, VSTRING *buf, bool hide, ssize_t limit = ATTR_VALUE_LIMIT) {
        return get_string(fp, buf, value_context, limit, false, hide) == VSTREAM_EOF ? -1 : 0;
    }
};

// Decimal digits only, at most limit: no sign, blank or other character
// (a NUL inside a plain-form value included), and no silent wrap-around.
bool parse_decimal(const VSTRING *text, unsigned long limit, unsigned long *result) {
    const char *digits = vstring_str(text);
    ssize_t len = VSTRING_LEN(text);
    unsigned long value = 0;

    // An empty value is malformed, not zero. Failures leave *result as it was.
    if (len == 0)
        return false;
    for (const char *cp = digits; cp < digits + len; cp++) {
        if (!ascii_isdigit(*cp))
            return false;
        unsigned long digit = static_cast<unsigned long>(*cp - '0');
        // Tests value * 10 + digit > limit without computing it, as that could wrap. With limit
        // 4294967295 and value 429496729, digit 5 gives (limit - 5) / 10 = 429496729 and passes;
        // digit 6 gives 429496728 and is refused. The limits passed in are far above 9, so limit -
        // digit cannot wrap either.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *result = value;
    return true;
}

void warn_missing_value(VSTREAM *fp, int type, const char *name) {
    const char *kind = type == ATTR_TYPE_INT || type == ATTR_TYPE_LONG ? "number"
                       : type == ATTR_TYPE_DATA                        ? "data"
                                                                       : "string";

    msg_warn("missing value for %s attribute %s from %s", kind, name, VSTREAM_PATH(fp));
}

// Scratch buffers of one form, created on first use.
template <typename Form> struct scan_buffers {
    VSTRING *name = vstring_alloc(32);
    VSTRING *value = vstring_alloc(32);
};

// Each form has one pair of buffers for the whole process, shared with the readers that nested
// groups call. What they hold lasts only until the next read in the same form, so it must be used
// or copied before that.
template <typename Form> scan_buffers<Form> &buffers() {
    static scan_buffers<Form> bufs;
    return bufs;
}

// Reads the value of the attribute just named and stores it in the
// caller's object: 0, or -1 with a warning.
template <typename Form> int convert_value(VSTREAM *fp, int type, const char *name, va_list *ap) {
    VSTRING *text = buffers<Form>().value;
    bool hide = attr_name_is_secret(name) != 0;
    unsigned long number;

    switch (type) {
    case ATTR_TYPE_INT:
    case ATTR_TYPE_LONG: {
        // Both types are parsed as unsigned long; the limit keeps the cast to unsigned below from
        // dropping high bits.
        unsigned long limit = type == ATTR_TYPE_INT ? UINT_MAX : ULONG_MAX;
        if (Form::get_value(fp, text, hide) < 0)
            return -1;
        if (!parse_decimal(text, limit, &number)) {
            msg_warn("malformed numerical data from %s while reading %s: %.100s", VSTREAM_PATH(fp),
                     value_context, loggable(name, vstring_str(text)));
            return -1;
        }
        if (type == ATTR_TYPE_INT)
            *va_arg(*ap, unsigned *) = static_cast<unsigned>(number);
        else
            *va_arg(*ap, unsigned long *) = number;
        return 0;
    }
    case ATTR_TYPE_STR:
        // The string goes straight into the caller's buffer, so a failed read has already wiped
        // what that held.
        return Form::get_value(fp, va_arg(*ap, VSTRING *), hide);
    case ATTR_TYPE_DATA: {
        VSTRING *result = va_arg(*ap, VSTRING *);
        if (Form::get_value(fp, text, hide, data_text_limit) < 0)
            return -1;
        if (base64_decode(result, vstring_str(text), VSTRING_LEN(text)) == nullptr) {
            msg_warn("malformed base64 data from %s while reading %s: %.100s", VSTREAM_PATH(fp),
                     value_context, loggable(name, vstring_str(text)));
            return -1;
        }
        // The text limit alone is not exact, because base64 works in groups of three bytes. For a
        // value limit of 1048576 it allows 1398104 characters, which can decode to 1048578 bytes,
        // two too many.
        if (VSTRING_LEN(result) > ATTR_VALUE_LIMIT) {
            warn_too_long(fp, value_context, ATTR_VALUE_LIMIT);
            return -1;
        }
        return 0;
    }
    default:
        msg_panic("%s: unknown type code: %d", Form::myname, type);
    }
}

// Absorbs every remaining attribute of the list into table.
template <typename Form> int scan_hash(VSTREAM *fp, int flags, HTABLE *table, int conversions) {
    scan_buffers<Form> &bufs = buffers<Form>();
    // Counts what this call stores, not what the table held before it.
    long held_bytes = 0;

    for (;;) {
        if (msg_verbose)
            msg_info("%s: wanted attribute: %s", VSTREAM_PATH(fp),
                     "(any attribute name or list terminator)");
        switch (Form::get_name(fp, bufs.name)) {
        case name_kind::failed:
            return -1;
        // The table takes the list to its end, so the end marker is consumed here even under
        // ATTR_FLAG_MORE.
        case name_kind::end:
            return conversions;
        case name_kind::bare:
            warn_missing_value(fp, ATTR_TYPE_HASH, vstring_str(bufs.name));
            return -1;
        case name_kind::with_value:
            break;
        }
        const char *name = vstring_str(bufs.name);
        if (Form::get_value(fp, bufs.value, attr_name_is_secret(name) != 0) < 0)
            return -1;
        // The first value of a name stays in the table. Without ATTR_FLAG_EXTRA a later one is
        // read and dropped, yet still counted as a conversion; with the flag the read stops,
        // leaving the rest of the list in the stream.
        if (htable_locate(table, name) != nullptr) {
            if (flags & ATTR_FLAG_EXTRA) {
                msg_warn("duplicate attribute %s in input from %s", name, VSTREAM_PATH(fp));
                return conversions;
            }
        } else if (table->used >= ATTR_HASH_LIMIT) {
            msg_warn("attribute count exceeds limit %d in input from %s", ATTR_HASH_LIMIT,
                     VSTREAM_PATH(fp));
            return conversions;
        } else if ((held_bytes += VSTRING_LEN(bufs.name) + VSTRING_LEN(bufs.value)) >
                   ATTR_HASH_TOTAL_LIMIT) {
            // Only new names reach this sum, so dropped duplicates do not use up the allowance.
            // The entry that crosses the limit is not stored.
            msg_warn("attribute table exceeds %ld bytes in input from %s", ATTR_HASH_TOTAL_LIMIT,
                     VSTREAM_PATH(fp));
            return -1;
        } else {
            // The value buffer is reused for the next attribute, so the table gets its own copy,
            // which the table's owner must release with myfree.
            htable_enter(table, name, mystrdup(vstring_str(bufs.value)));
        }
        conversions++;
    }
}

// Returns the number of attributes converted, or -1. A nested group counts as one, however many
// attributes it reads, and each attribute absorbed by a table counts as one.
template <typename Form> int scan_args(VSTREAM *fp, int flags, va_list *ap) {
    if (flags & ~ATTR_FLAG_ALL)
        msg_panic("%s: bad flags: 0x%x", Form::myname, static_cast<unsigned>(flags));

    // A peer that closed without sending anything is not an error.
    int ch = VSTREAM_GETC(fp);
    // Neither result comes with a warning. Nested groups pass through here too: input that ends
    // just before a group makes the inner call return 0, so the group's callback has to check its
    // count to notice the loss.
    if (ch == VSTREAM_EOF)
        return vstream_ferror(fp) ? -1 : 0;
    VSTREAM_UNGETC(fp, ch);

    scan_buffers<Form> &bufs = buffers<Form>();
    int conversions = 0;

    for (;;) {
        int wanted_type = va_arg(*ap, int);
        const char *wanted_name;

        switch (wanted_type) {
        case ATTR_TYPE_END:
            if (flags & ATTR_FLAG_MORE)
                return conversions;
            wanted_name = "(list terminator)";
            break;
        case ATTR_TYPE_HASH: {
            HTABLE *table = va_arg(*ap, HTABLE *);
            va_list rest;
            // Looks at the next type code through a copy, which leaves the caller's position
            // alone. This comes before the table read, so the misuse shows whatever the input
            // holds.
            va_copy(rest, *ap);
            int next_type = va_arg(rest, int);
            va_end(rest);
            if (next_type != ATTR_TYPE_END)
                msg_panic("%s: ATTR_TYPE_HASH not followed by ATTR_TYPE_END", Form::myname);
            return scan_hash<Form>(fp, flags, table, conversions);
        }
        case ATTR_TYPE_FUNC: {
            ATTR_SCAN_SLAVE_FN scan_fn = va_arg(*ap, ATTR_SCAN_SLAVE_FN);
            void *ptr = va_arg(*ap, void *);
            // ATTR_FLAG_MORE makes the group stop at its own ATTR_TYPE_END without reading an end
            // marker, which belongs to the outer list.
            if (scan_fn(Form::master, fp, flags | ATTR_FLAG_MORE, ptr) < 0)
                return -1;
            conversions++;
            continue;
        }
        case ATTR_TYPE_INT:
        case ATTR_TYPE_STR:
        case ATTR_TYPE_LONG:
        case ATTR_TYPE_DATA:
            // Only the name is taken here; the pointer for the result stays next in ap, where
            // convert_value fetches it.
            wanted_name = va_arg(*ap, const char *);
            break;
        default:
            msg_panic("%s: unknown type code: %d", Form::myname, wanted_type);
        }

        // Read names until the wanted one; skip or refuse others.
        name_kind kind;
        for (;;) {
            if (msg_verbose)
                msg_info("%s: wanted attribute: %s", VSTREAM_PATH(fp), wanted_name);
            kind = Form::get_name(fp, bufs.name);
            const char *name = vstring_str(bufs.name);
            if (kind == name_kind::failed)
                return -1;
            // This is the normal end when the terminator was wanted. Otherwise the list was short:
            // the caller gets the lower count, and the objects for the remaining attributes stay
            // untouched.
            if (kind == name_kind::end) {
                if (wanted_type != ATTR_TYPE_END && (flags & ATTR_FLAG_MISSING))
                    msg_warn("missing attribute %s in input from %s", wanted_name,
                             VSTREAM_PATH(fp));
                return conversions;
            }
            if (wanted_type != ATTR_TYPE_END && strcmp(name, wanted_name) == 0)
                break;
            if (flags & ATTR_FLAG_EXTRA) {
                msg_warn("unexpected attribute %s from %s (expecting: %s)", name, VSTREAM_PATH(fp),
                         wanted_name);
                return conversions;
            }
            // A bare name has no value to skip. Reading one anyway would swallow the next line,
            // such as the "status=0" after a lone "queue_id".
            if (kind == name_kind::with_value &&
                Form::get_value(fp, bufs.value, attr_name_is_secret(name) != 0) < 0)
                return -1;
        }
        if (kind == name_kind::bare) {
            warn_missing_value(fp, wanted_type, wanted_name);
            return -1;
        }
        if (convert_value<Form>(fp, wanted_type, wanted_name, ap) < 0)
            return -1;
        conversions++;
    }
}

template <typename Form> int scan_list(VSTREAM *fp, int flags, va_list ap) {
    va_list args;

    // Where va_list is an array type, a va_list parameter is really a pointer, and its address is
    // not a va_list pointer. The local copy has the true type, so &args can be passed down.
    va_copy(args, ap);
    int ret = scan_args<Form>(fp, flags, &args);
    va_end(args);
    return ret;
}

} // namespace

int attr_vscan0(VSTREAM *fp, int flags, va_list ap) {
    return scan_list<nul_form>(fp, flags, ap);
}

int attr_scan0(VSTREAM *fp, int flags, ...) {
    va_list ap;

    va_start(ap, flags);
    int ret = attr_vscan0(fp, flags, ap);
    va_end(ap);
    return ret;
}

int attr_vscan_plain(VSTREAM *fp, int flags, va_list ap) {
    return scan_list<plain_form>(fp, flags, ap);
}

int attr_scan_plain(VSTREAM *fp, int flags, ...) {
    va_list ap;

    va_start(ap, flags);
    int ret = attr_vscan_plain(fp, flags, ap);
    va_end(ap);
    return ret;
}
