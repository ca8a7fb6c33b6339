// attr_print.cpp - write attribute lists in the NUL and the plain form.
//
// Both forms walk the argument list the same way; they differ only in how
// one name/value pair and the end marker are put on the stream.

#include "attr.h"
#include "base64_code.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char hidden_value[] = "(hidden)";

// Affects the verbose log only; the stream still gets the real value.
const char *loggable(const char *name, const char *value) {
    return attr_name_is_secret(name) ? hidden_value : value;
}

// Sending the attribute would change what the peer reads, so the list is
// abandoned: the error flag keeps buffered output of it from being flushed.
bool refuse(VSTREAM *fp, const char *myname, const char *name, const char *why) {
    // The name is cut to 100 bytes and the value is left out of the warning.
    msg_warn("%s: refusing attribute \"%.100s\" for %s: %s", myname, name, VSTREAM_PATH(fp), why);
    fp->buf.flags |= VBUF_FLAG_WR_ERR;
    // Set after the warning, so that logging cannot overwrite the code the caller sees.
    errno = EINVAL;
    return false;
}

// Name and value are each followed by a null byte, and an empty name ends the list: status=7
// becomes status\0 7\0 \0, without the spaces.
struct nul_form {
    static constexpr const char *myname = "attr_print0";
    static constexpr ATTR_PRINT_MASTER_FN master = attr_print0;

    static bool put(VSTREAM *fp, const char *name, const char *value) {
        // An empty name would read as the end marker and cut the list short.
        if (*name == 0)
            return refuse(fp, myname, name, "empty name");
        // The + 1 sends the string's own null byte as the separator.
        vstream_fwrite(fp, name, static_cast<ssize_t>(strlen(name)) + 1);
        vstream_fwrite(fp, value, static_cast<ssize_t>(strlen(value)) + 1);
        return true;
    }

    static void put_end(VSTREAM *fp) { VSTREAM_PUTC(0, fp); }
};

// Each attribute is a name=value line, and an empty line ends the list.
struct plain_form {
    static constexpr const char *myname = "attr_print_plain";
    static constexpr ATTR_PRINT_MASTER_FN master = attr_print_plain;

    static bool put(VSTREAM *fp, const char *name, const char *value) {
        if (*name == 0)
            return refuse(fp, myname, name, "empty name");
        // An "=" in the name would move the point where the reader splits the line.
        if (strpbrk(name, "=\r\n") != nullptr)
            return refuse(fp, myname, name, "name contains \"=\", CR or LF");
        // A line break would let one value add attributes of its own: "evil\naction=OK" would
        // become two lines. An "=" is allowed here, and base64 padding needs it.
        if (strpbrk(value, "\r\n") != nullptr)
            return refuse(fp, myname, name, "value contains CR or LF");
        vstream_fwrite(fp, name, static_cast<ssize_t>(strlen(name)));
        VSTREAM_PUTC('=', fp);
        vstream_fwrite(fp, value, static_cast<ssize_t>(strlen(value)));
        VSTREAM_PUTC('\n', fp);
        return true;
    }

    static void put_end(VSTREAM *fp) { VSTREAM_PUTC('\n', fp); }
};

// A null pointer is a caller's error and panics, unlike bad content, which refuse() turns into a
// failed write.
const char *checked_name(const char *myname, const char *name) {
    if (name == nullptr)
        msg_panic("%s: null attribute name", myname);
    return name;
}

const char *checked_value(const char *myname, const char *name, const char *value) {
    if (value == nullptr)
        msg_panic("%s: null value for attribute %s", myname, name);
    return value;
}

// The table's values must be null-terminated strings, since each is sent as one.
template <typename Form> bool print_hash(VSTREAM *fp, HTABLE *table) {
    HTABLE_INFO **list = htable_list(table);
    bool ok = true;

    // A refused entry ends the loop, but the list is still freed below.
    for (HTABLE_INFO **ht = list; ok && *ht; ht++) {
        const char *value =
            checked_value(Form::myname, (*ht)->key, static_cast<const char *>((*ht)->value));
        if (msg_verbose)
            msg_info("send attr name %s value %s", (*ht)->key, loggable((*ht)->key, value));
        ok = Form::put(fp, (*ht)->key, value);
    }
    // Releases only the array of pointers; the entries still belong to the table.
    myfree(list);
    return ok;
}

template <typename Form>
bool print_data(VSTREAM *fp, const char *name, ssize_t len, const void *ptr) {
    // One buffer per form is kept between calls. The encoded text is put on the stream before the
    // function returns, so reuse by the next call does no harm.
    static VSTRING *base64_buf;

    // A null pointer is accepted only together with length 0.
    if (len < 0 || (ptr == nullptr && len > 0))
        msg_panic("%s: bad data for attribute %s: length %ld", Form::myname, name,
                  static_cast<long>(len));
    if (base64_buf == nullptr)
        base64_buf = vstring_alloc(10);
    // Base64 text contains no null byte, CR or LF, so binary data fits both forms.
    base64_encode(base64_buf, static_cast<const char *>(ptr), len);
    // Only the size is logged, not the content.
    if (msg_verbose)
        msg_info("send attr %s = [data %ld bytes]", name, static_cast<long>(len));
    return Form::put(fp, name, vstring_str(base64_buf));
}

// The Form parameter supplies put(), put_end(), the name for messages and the function handed to
// nested writers.
template <typename Form> int print_list(VSTREAM *fp, int flags, va_list ap) {
    if (flags & ~ATTR_FLAG_ALL)
        msg_panic("%s: bad flags: 0x%x", Form::myname, static_cast<unsigned>(flags));

    // Three decimal digits per byte are more than enough: with 8 bytes that is 25 characters,
    // while the largest value needs 20 digits and a terminator.
    char number[3 * sizeof(unsigned long) + 1];
    bool ok = true;
    int type;

    // ok is tested first, so no argument is read after a refusal.
    while (ok && (type = va_arg(ap, int)) != ATTR_TYPE_END) {
        switch (type) {
        case ATTR_TYPE_INT: {
            // Name and value are fetched in separate statements because C++ does not fix the order
            // in which the arguments of one call are evaluated.
            const char *name = checked_name(Form::myname, va_arg(ap, const char *));
            unsigned value = va_arg(ap, unsigned);
            snprintf(number, sizeof(number), "%u", value);
            if (msg_verbose)
                msg_info("send attr %s = %s", name, loggable(name, number));
            ok = Form::put(fp, name, number);
            break;
        }
        case ATTR_TYPE_LONG: {
            const char *name = checked_name(Form::myname, va_arg(ap, const char *));
            unsigned long value = va_arg(ap, unsigned long);
            snprintf(number, sizeof(number), "%lu", value);
            if (msg_verbose)
                msg_info("send attr %s = %s", name, loggable(name, number));
            ok = Form::put(fp, name, number);
            break;
        }
        case ATTR_TYPE_STR: {
            const char *name = checked_name(Form::myname, va_arg(ap, const char *));
            const char *value = checked_value(Form::myname, name, va_arg(ap, const char *));
            if (msg_verbose)
                msg_info("send attr %s = %s", name, loggable(name, value));
            ok = Form::put(fp, name, value);
            break;
        }
        case ATTR_TYPE_DATA: {
            const char *name = checked_name(Form::myname, va_arg(ap, const char *));
            ssize_t len = va_arg(ap, ssize_t);
            const void *ptr = va_arg(ap, const void *);
            ok = print_data<Form>(fp, name, len, ptr);
            break;
        }
        case ATTR_TYPE_HASH:
            ok = print_hash<Form>(fp, va_arg(ap, HTABLE *));
            break;
        case ATTR_TYPE_FUNC: {
            ATTR_PRINT_SLAVE_FN print_fn = va_arg(ap, ATTR_PRINT_SLAVE_FN);
            const void *ptr = va_arg(ap, const void *);
            // The callback writes its attributes into the same list; ATTR_FLAG_MORE keeps a nested
            // call from ending it early.
            print_fn(Form::master, fp, flags | ATTR_FLAG_MORE, ptr);
            // The callback's own result is not used; failure shows in the stream's error flag.
            ok = !vstream_ferror(fp);
            break;
        }
        default:
            msg_panic("%s: unknown type code: %d", Form::myname, type);
        }
    }
    // An abandoned list gets no end marker, so it cannot pass for a complete one.
    if (ok && (flags & ATTR_FLAG_MORE) == 0)
        Form::put_end(fp);
    // Covers write errors as well as refusals, since refuse() sets the error flag.
    return vstream_ferror(fp) ? -1 : 0;
}

} // namespace

// Consumes ap, so a caller that may send the list again must pass a copy, as the request client
// does for its second attempt.
int attr_vprint0(VSTREAM *fp, int flags, va_list ap) {
    return print_list<nul_form>(fp, flags, ap);
}

int attr_print0(VSTREAM *fp, int flags, ...) {
    va_list ap;

    va_start(ap, flags);
    int ret = attr_vprint0(fp, flags, ap);
    va_end(ap);
    return ret;
}

int attr_vprint_plain(VSTREAM *fp, int flags, va_list ap) {
    return print_list<plain_form>(fp, flags, ap);
}

int attr_print_plain(VSTREAM *fp, int flags, ...) {
    va_list ap;

    va_start(ap, flags);
    int ret = attr_vprint_plain(fp, flags, ap);
    va_end(ap);
    return ret;
}
