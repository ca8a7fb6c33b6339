// bounce_template.cpp - one notice template: the built-in texts, lazy
// parsing of a loaded text, $name expansion and the dump form.
#include "bounce_template.h"

#include "bounce_params.h"
#include "is_header.h"
#include "mac_expand.h"
#include "mail_conf.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <array>
#include <cstring>
#include <strings.h>

namespace {

// Turns a notice template into header lines and body text, starting from a built-in prototype that
// a loaded text may override. Loading only copies the text and sets a flag; the first call that
// writes something parses it, cutting headers and lines in place, so a parsed template's strings
// point into its own buffer. A text that fails a check is dropped with a warning and the
// prototype's values come back. Expansion then replaces $names line by line, taking time macros
// from here and other names from the mail configuration.
constexpr char builtin_origin[] = "[built-in]";
constexpr char builtin_from[] = "MAILER-DAEMON (Mail Delivery System)";
constexpr char default_charset[] = "us-ascii";
constexpr char encoding_7bit[] = "7bit";
constexpr char encoding_8bit[] = "8bit";

// The closing null ends the loops that walk message_text. The address of the array matters too:
// bounce_template_reset compares it to tell a built-in list from an allocated one.
const char *failure_text[] = {
    "This is the mail system at host $myhostname.",
    "",
    "I'm sorry to have to inform you that your message could not",
    "be delivered to one or more recipients. It's attached below.",
    "",
    "For further assistance, please send mail to postmaster.",
    "",
    "If you do so, please include this problem report. You can",
    "delete your own text from the attached returned message.",
    "",
    "                   The mail system",
    nullptr,
};

// The _hours and _days names are no parameters of their own; time_macro computes them from the two
// time settings.
const char *delay_text[] = {
    "This is the mail system at host $myhostname.",
    "",
    "####################################################################",
    "# THIS IS A WARNING ONLY.  YOU DO NOT NEED TO RESEND YOUR MESSAGE. #",
    "####################################################################",
    "",
    "Your message could not be delivered for more than $delay_warning_time_hours hour(s).",
    "It will be retried until it is $maximal_queue_lifetime_days day(s) old.",
    "",
    "For further assistance, please send mail to postmaster.",
    "",
    "If you do so, please include this problem report. You can",
    "delete your own text from the attached returned message.",
    "",
    "                   The mail system",
    nullptr,
};

const char *success_text[] = {
    "This is the mail system at host $myhostname.",
    "",
    "Your message was successfully delivered to the destination(s)",
    "listed below. If the message was delivered to mailbox you will",
    "receive no further notifications. Otherwise you may still receive",
    "notifications of mail delivery errors from other systems.",
    "",
    "                   The mail system",
    nullptr,
};

const char *verify_text[] = {
    "This is the mail system at host $myhostname.",
    "",
    "Enclosed is the mail delivery report that you requested.",
    "",
    "                   The mail system",
    nullptr,
};

// Receives the address of the very object being initialised. That works because the address is
// only stored here, not read through. Flags 0 and a null buffer mean there is nothing to parse or
// free.
BOUNCE_TEMPLATE builtin(const char *class_name, const char *subject, const char *pm_subject,
                        const char **text, const BOUNCE_TEMPLATE *self) {
    return BOUNCE_TEMPLATE{.flags = 0,
                           .class_name = class_name,
                           .origin = builtin_origin,
                           .mime_charset = default_charset,
                           .mime_encoding = encoding_7bit,
                           .from = builtin_from,
                           .subject = subject,
                           .postmaster_subject = pm_subject,
                           .message_text = text,
                           .prototype = self,
                           .buffer = nullptr};
}

} // namespace

const BOUNCE_TEMPLATE bounce_builtin_failure =
    builtin(BOUNCE_TMPL_CLASS_FAILURE, "Undelivered Mail Returned to Sender",
            "Postmaster Copy: Undelivered Mail", failure_text, &bounce_builtin_failure);
const BOUNCE_TEMPLATE bounce_builtin_delay =
    builtin(BOUNCE_TMPL_CLASS_DELAY, "Delayed Mail (still being retried)",
            "Postmaster Warning: Delayed Mail", delay_text, &bounce_builtin_delay);
// The null postmaster subject marks a class without one: parse_header refuses that label, and a
// postmaster copy would use the plain subject.
const BOUNCE_TEMPLATE bounce_builtin_success =
    builtin(BOUNCE_TMPL_CLASS_SUCCESS, "Successful Mail Delivery Report", nullptr, success_text,
            &bounce_builtin_success);
const BOUNCE_TEMPLATE bounce_builtin_verify =
    builtin(BOUNCE_TMPL_CLASS_VERIFY, "Mail Delivery Status Report", nullptr, verify_text,
            &bounce_builtin_verify);

namespace {

// ---- Parsing a loaded text ----

// Every "ignoring this template" case: back to the built-in text.
void ignore_template(BOUNCE_TEMPLATE *tp) {
    bounce_template_reset(tp);
}

// The next line of the text at *cp, cut in place; null at the end.
char *next_line(char **cp) {
    // A null *cp marks the end, which keeps a last empty line apart from no line: "a\n" gives "a",
    // then "", then null.
    if (*cp == nullptr)
        return nullptr;
    char *line = *cp;
    char *nl = strchr(line, '\n');
    if (nl != nullptr) {
        *nl = 0;
        *cp = nl + 1;
    } else {
        *cp = nullptr;
    }
    return line;
}

// One header line; false when the template must be ignored.
bool parse_header(BOUNCE_TEMPLATE *tp, char *line, ssize_t name_len) {
    char *name = line;
    // For "Subject: Hi" name_len is 7, so value starts at the colon and moves on to "Hi".
    char *value = line + name_len;
    while (*value == ':' || *value == ' ' || *value == '\t')
        value++;
    // Has to follow the loop above: the cut may overwrite the colon, and value would then stop at
    // once and look empty.
    name[name_len] = 0;
    if (*value == 0) {
        msg_warn("%s: empty \"%s\" header value in %s template -- ignoring this template",
                 tp->origin, name, tp->class_name);
        return false;
    }
    if (!allascii(value)) {
        msg_warn("%s: non-ASCII \"%s\" header value in %s template -- ignoring this template",
                 tp->origin, name, tp->class_name);
        return false;
    }
    // The values are kept as pointers into tp->buffer, not as copies, so they live exactly as long
    // as that buffer.
    if (strcasecmp(name, "charset") == 0) {
        tp->mime_charset = value;
    } else if (strcasecmp(name, "from") == 0) {
        tp->from = value;
    } else if (strcasecmp(name, "subject") == 0) {
        tp->subject = value;
    } else if (strcasecmp(name, "postmaster-subject") == 0) {
        // Still the prototype's value unless an earlier line set it, so null means that this class
        // has no postmaster subject.
        if (tp->postmaster_subject == nullptr) {
            msg_warn("%s: inapplicable \"%s\" header label in %s template -- ignoring this "
                     "template",
                     tp->origin, name, tp->class_name);
            return false;
        }
        tp->postmaster_subject = value;
    } else {
        msg_warn("%s: unknown \"%s\" header label in %s template -- ignoring this template",
                 tp->origin, name, tp->class_name);
        return false;
    }
    return true;
}

// The "\r" makes a line from a CRLF text count as blank.
bool all_blank(const char *line) {
    return line[strspn(line, " \t\r")] == 0;
}

// Splits the text in place into a new null-terminated line list.
void split_text(BOUNCE_TEMPLATE *tp, char *text) {
    // One more than the number of newlines, matching next_line: "a\nb\n" has 2 newlines and yields
    // "a", "b" and "", so 3 lines and 4 slots with the closing null.
    size_t count = 1;
    for (const char *cp = text; *cp; cp++)
        count += *cp == '\n';
    auto **lines = static_cast<const char **>(mymalloc((count + 1) * sizeof(const char *)));
    size_t n = 0;
    while (char *line = next_line(&text))
        lines[n++] = line;
    lines[n] = nullptr;
    tp->message_text = lines;
}

// Header values and text lines are cut in place in the loaded buffer.
void bounce_template_parse_buffer(BOUNCE_TEMPLATE *tp) {
    if ((tp->flags & BOUNCE_TMPL_FLAG_NEW_BUFFER) == 0)
        msg_panic("bounce_template_parse_buffer: nothing to do here");
    // Cleared before the text is touched, so that a buffer already cut up is not parsed a second
    // time.
    tp->flags &= ~BOUNCE_TMPL_FLAG_NEW_BUFFER;

    char *cp = tp->buffer;
    char *line;
    ssize_t name_len;
    // The loop stops at the first line that is no header, or with line null at the end of the
    // text. That line is kept, as it may already belong to the message.
    while ((line = next_line(&cp)) != nullptr && (name_len = is_header(line)) > 0) {
        if (!parse_header(tp, line, name_len)) {
            // The reset frees the buffer that line and cp point into, so neither may be used after
            // it.
            ignore_template(tp);
            return;
        }
    }
    // Blank lines between the headers and the text are dropped; later ones are part of the
    // message.
    while (line != nullptr && all_blank(line))
        line = next_line(&cp);
    if (line == nullptr) {
        msg_warn("%s: missing message text in %s template -- ignoring this template", tp->origin,
                 tp->class_name);
        ignore_template(tp);
        return;
    }
    // Join the first text line to the rest again.
    if (cp != nullptr)
        cp[-1] = '\n';
    // With the newline restored, line is one string up to the end of the text, so this single test
    // covers the whole message and split_text can start from it.
    if (!allascii(line)) {
        // 8-bit text contradicts us-ascii, whether that is the default or was set by a Charset
        // header.
        if (strcasecmp(tp->mime_charset, default_charset) == 0) {
            msg_warn("%s: 8-bit message text in %s template", tp->origin, tp->class_name);
            msg_warn("please specify a charset value other than us-ascii");
            msg_warn("-- ignoring this template for now");
            ignore_template(tp);
            return;
        }
        // Derived from the text alone; no header can set the encoding.
        tp->mime_encoding = encoding_8bit;
    }
    split_text(tp, line);
}

// Called first by each function that writes template content, since until then the fields still
// hold the prototype's values.
void parse_if_needed(BOUNCE_TEMPLATE *tp) {
    if (tp->flags & BOUNCE_TMPL_FLAG_NEW_BUFFER)
        bounce_template_parse_buffer(tp);
}

// ---- Expansion ----

struct time_unit {
    const char *suffix;
    // Seconds per unit.
    int divisor;
};

constexpr std::array<time_unit, 5> time_units = {{
    {.suffix = "seconds", .divisor = 1},
    {.suffix = "minutes", .divisor = 60},
    {.suffix = "hours", .divisor = 3600},
    {.suffix = "days", .divisor = 86400},
    {.suffix = "weeks", .divisor = 604800},
}};

struct time_param {
    const char *name;
    // A pointer, so the setting is read at expansion time and not when this table is set up.
    const int *value;
};

const time_param time_params[] = {
    {.name = "delay_warning_time", .value = &var_delay_warn_time},
    {.name = "maximal_queue_lifetime", .value = &var_max_queue_time},
};

// Tab, blank and printable ASCII.
const char *expansion_filter(void) {
    // Room for tab and blank (2), the 94 characters from 0x21 to 0x7e, and the closing null: 97
    // bytes. Static storage starts out zeroed, so a zero first byte means that the set has not
    // been built yet.
    static char filter[2 + 0x7f - 0x21 + 1];
    if (filter[0] == 0) {
        char *cp = filter;
        *cp++ = '\t';
        *cp++ = ' ';
        for (int ch = 0x21; ch < 0x7f; ch++)
            *cp++ = static_cast<char>(ch);
        *cp = 0;
    }
    return filter;
}

// The value of a time macro, or null when name is no time macro.
const char *time_macro(const BOUNCE_TEMPLATE *tp, const char *name, VSTRING *result) {
    // A name counts as a time macro only if a parameter name is followed by "_". Thus
    // delay_warning_time_hours is handled here, while plain delay_warning_time gives null and goes
    // to the configuration lookup.
    for (const time_param &param : time_params) {
        size_t len = strlen(param.name);
        if (strncmp(name, param.name, len) != 0 || name[len] != '_')
            continue;
        const char *suffix = name + len + 1;
        const time_unit *unit = nullptr;
        for (const time_unit &u : time_units)
            if (strcmp(suffix, u.suffix) == 0)
                unit = &u;
        // After a known parameter name and "_", a wrong suffix is fatal; it does not fall through
        // to the configuration.
        if (unit == nullptr)
            msg_fatal("%s: unrecognized suffix \"%s\" in parameter \"%s\"", tp->origin, suffix,
                      name);
        // Integer division drops the remainder: 432000 seconds in days gives 5, but 5400 seconds
        // in hours gives 1.
        int value = *param.value / unit->divisor;
        // Only a warning, the number is still used: 432000 seconds in minutes gives 7200 and is
        // reported. Days and weeks are exempt, as no larger unit would help much.
        if (value >= 1000 && unit->divisor < 86400) {
            msg_warn("%s: excessive result \"%d\" in %s template conversion of parameter \"%s\"",
                     tp->origin, value, tp->class_name, name);
            msg_warn("please increase time unit \"%s\" of \"%s\" in %s template", suffix, name,
                     tp->class_name);
            msg_warn("for instructions see the bounce(5) manual");
        } else if (value == 0 && *param.value != 0 && unit->divisor > 1) {
            // The setting is shorter than one unit, such as 1800 seconds in hours. A setting that
            // is itself 0 gives 0 without a warning.
            msg_warn("%s: zero result in %s template conversion of parameter \"%s\"", tp->origin,
                     tp->class_name, name);
            msg_warn("please reduce time unit \"%s\" of \"%s\" in %s template", suffix, name,
                     tp->class_name);
            msg_warn("for instructions see the bounce(5) manual");
        }
        // The text lives in the caller's buffer, so the next time macro overwrites it.
        vstring_sprintf(result, "%d", value);
        return vstring_str(result);
    }
    return nullptr;
}

// Carried through mac_expand as its untyped context. buf is kept apart from the expansion result,
// so that a macro's value does not overwrite the line being built.
struct lookup_context {
    const BOUNCE_TEMPLATE *tp;
    VSTRING *buf;
};

// Time macros are tried first, so they win over a configuration parameter of the same name.
const char *bounce_template_lookup(const char *name, int, void *context) {
    auto *ctx = static_cast<lookup_context *>(context);
    if (const char *value = time_macro(ctx->tp, name, ctx->buf))
        return value;
    return mail_conf_lookup_eval(name);
}

// Has the BOUNCE_OUT_FN form, so that expansion can write to a plain stream. The error state of a
// stream persists, so a failed line also makes the later ones report failure.
int stream_line(VSTREAM *stream, const char *text) {
    vstream_fprintf(stream, "%s\n", text ? text : "");
    return vstream_ferror(stream);
}

} // namespace

// The copy shares its strings with the prototype, which must therefore outlive it; reset relies on
// these shared pointers to see what the template owns.
BOUNCE_TEMPLATE *bounce_template_create(const BOUNCE_TEMPLATE *prototype) {
    auto *tp = static_cast<BOUNCE_TEMPLATE *>(mymalloc(sizeof(BOUNCE_TEMPLATE)));
    *tp = *prototype;
    tp->prototype = prototype;
    tp->buffer = nullptr;
    return tp;
}

void bounce_template_free(BOUNCE_TEMPLATE *tp) {
    // Releases what the template owns; after it, only the struct itself is left to free.
    bounce_template_reset(tp);
    myfree(tp);
}

// Frees a part only where its pointer differs from the prototype's, since shared strings must not
// be freed. Charset, sender and subjects need no free of their own: once loaded, they point into
// buffer.
void bounce_template_reset(BOUNCE_TEMPLATE *tp) {
    const BOUNCE_TEMPLATE *prototype = tp->prototype;
    if (tp->buffer != nullptr)
        myfree(tp->buffer);
    // Differs only after split_text has allocated a list; the lines in it belong to buffer.
    if (tp->message_text != prototype->message_text)
        myfree(tp->message_text);
    if (tp->origin != prototype->origin)
        myfree(const_cast<char *>(tp->origin));
    *tp = *prototype;
    // Set again because the struct copy above brings in the prototype's own prototype field.
    tp->prototype = prototype;
    tp->buffer = nullptr;
}

// Replaces an earlier load; with a null origin or text, the template simply stays at its
// prototype. Both strings are copied, so the caller keeps its own.
void bounce_template_load(BOUNCE_TEMPLATE *tp, const char *origin, const char *text) {
    if (tp->buffer != nullptr || tp->origin != tp->prototype->origin)
        bounce_template_reset(tp);
    if (origin != nullptr && text != nullptr) {
        tp->origin = mystrdup(origin);
        tp->buffer = mystrdup(text);
        // Mistakes in the text are therefore reported at first use, not here.
        tp->flags |= BOUNCE_TMPL_FLAG_NEW_BUFFER;
    }
}

int bounce_template_headers(BOUNCE_OUT_FN out_fn, VSTREAM *stream, BOUNCE_TEMPLATE *tp,
                            const char *rcpt, int postmaster_copy) {
    // Must come before the fields are read, as parsing may replace the sender and the subjects.
    parse_if_needed(tp);
    vstring_ptr buf(vstring_alloc(100));
    const char *subject =
        postmaster_copy && tp->postmaster_subject ? tp->postmaster_subject : tp->subject;
    // Results are joined with "|=", so all three lines are attempted and a failure in one is still
    // returned.
    int err = out_fn(stream, vstring_str(vstring_sprintf(buf.get(), "From: %s", tp->from)));
    err |= out_fn(stream, vstring_str(vstring_sprintf(buf.get(), "Subject: %s", subject)));
    err |= out_fn(stream, vstring_str(vstring_sprintf(buf.get(), "To: %s", rcpt)));
    return err;
}

int bounce_template_expand(BOUNCE_OUT_FN out_fn, VSTREAM *stream, BOUNCE_TEMPLATE *tp) {
    // Parsing may swap message_text, so it has to happen before the loop takes the pointer.
    parse_if_needed(tp);
    vstring_ptr result(vstring_alloc(100));
    vstring_ptr macro_buf(vstring_alloc(20));
    lookup_context ctx = {.tp = tp, .buf = macro_buf.get()};
    int err = 0;

    for (const char **cpp = tp->message_text; *cpp != nullptr; cpp++) {
        int status = mac_expand(result.get(), *cpp, MAC_EXP_FLAG_NONE, expansion_filter(),
                                bounce_template_lookup, &ctx);
        // Checked for each line before it is written, so earlier lines may already be out when a
        // bad one ends the process.
        if (status & MAC_PARSE_FAILED)
            msg_fatal("%s: bad $name syntax in %s template: %s", tp->origin, tp->class_name, *cpp);
        if (status & MAC_PARSE_UNDEFINED)
            msg_fatal("%s: undefined $name in %s template: %s", tp->origin, tp->class_name, *cpp);
        // A write error does not stop the loop; it is remembered and returned at the end.
        err |= out_fn(stream, vstring_str(result.get()));
    }
    return err;
}

// Writes the template with its $names unexpanded, in the label and blank-line layout that the
// parser reads. The encoding is left out, because parsing works it out from the text.
void bounce_template_dump(VSTREAM *stream, BOUNCE_TEMPLATE *tp) {
    parse_if_needed(tp);
    vstream_fprintf(stream, "%s_template = <<EOF\n", tp->class_name);
    vstream_fprintf(stream, "Charset: %s\n", tp->mime_charset);
    vstream_fprintf(stream, "From: %s\n", tp->from);
    vstream_fprintf(stream, "Subject: %s\n", tp->subject);
    // Leaving the line out for a class without this subject matters, since the parser refuses the
    // label there.
    if (tp->postmaster_subject)
        vstream_fprintf(stream, "Postmaster-Subject: %s\n", tp->postmaster_subject);
    vstream_fprintf(stream, "\n");
    for (const char **cpp = tp->message_text; *cpp != nullptr; cpp++)
        vstream_fprintf(stream, "%s\n", *cpp);
    vstream_fprintf(stream, "EOF\n");
}

// Shows the message text only, after expansion. A bad or undefined $name is fatal here just as it
// is when a notice is sent.
void bounce_template_expand_dump(VSTREAM *stream, BOUNCE_TEMPLATE *tp) {
    vstream_fprintf(stream, "expanded_%s_text = <<EOF\n", tp->class_name);
    bounce_template_expand(stream_line, stream, tp);
    vstream_fprintf(stream, "EOF\n");
}
