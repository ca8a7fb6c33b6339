// queuedump_print.cpp - the record printer of queuedump.
#include "queuedump_print.h"

#include "is_header.h"
#include "msg.h"
#include "off_cvt.h"
#include "rec_type.h"
#include "record.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

// The record types that may begin a queue file or a maildrop file.
constexpr const char first_record_types[] = "MCTcFILSDRO/WVA>K<ion";

// The part of the file the walk is in. The records after the extracted marker count as envelope
// again.
enum class section { envelope, header, body };

// What one record does to the walk through the file.
enum class step { next, stop, fail };

// The state of one walk through one file. The field where says how a record is to be understood,
// printing whether it is shown; the two change separately, since unwanted sections may have to be
// read to find the next one. The streams and why belong to the caller, buf to queuedump_print().
struct printer {
    VSTREAM *in;
    VSTREAM *out;
    int flags;
    VSTRING *why;
    VSTRING *buf;
    const char *name;
    section where = section::envelope;
    bool printing;
    bool open_line = false; // a text piece was printed without its newline
    // Lets text_record() tell the start of a line from a later piece of it.
    int prev_type = 0;
    off_t offset = 0; // of the current record, with QUEUEDUMP_OFFSET
    bool size_seen = false;
    off_t data_size = -1; // from the first size record; -1: unknown
    off_t data_offset = -1;

    bool want(int flag) const { return (flags & flag) != 0; }

    step failed(const char *text) {
        vstring_strcpy(why, text);
        return step::fail;
    }

    // Only jumps forward: a size record pointing back would have the same
    // records read again and again.
    step seek_to(off_t pos) {
        // A position already reached is no error: reading just goes on from here.
        if (pos <= vstream_ftell(in))
            return step::next;
        if (vstream_fseek(in, pos, SEEK_SET) < 0) {
            vstring_sprintf(why, "seek error: %s", strerror(errno));
            return step::fail;
        }
        return step::next;
    }

    // Past the content, to the extracted records, when the size is known.
    step skip_content() {
        // With an unknown size nothing is skipped, and the content is read record by record with
        // printing off. With size 100 and offset 500 the walk goes on at 600. size_record() has
        // made sure that the sum does not overflow.
        if (data_size < 0)
            return step::next;
        return seek_to(data_offset + data_size);
    }

    void prefix(int type) {
        if (want(QUEUEDUMP_OFFSET))
            vstream_fprintf(out, "%9lu ", (unsigned long)offset);
        if (want(QUEUEDUMP_DECIMAL))
            vstream_fprintf(out, "%3d ", type);
    }

    void marker(int type, const char *what) {
        prefix(type);
        vstream_fprintf(out, "*** %s %s ***\n", what, name);
        vstream_fflush(out);
    }

    void print_time(int type, const char *value);
    void print_attr(int type);
    void print_record(int type);
    step size_record();
    step content_marker();
    step text_record(int type);
    step extracted_marker();
    step end_marker();
    step pointer_record(int type);
    step handle(int type);
};

// The local time of seconds in the layout of asctime() (with its
// newline); the number itself when it is no time that layout can show.
void format_time(VSTREAM *out, const char *seconds_text) {
    // strtoll() reports overflow through errno alone and does not clear it, so an old value would
    // look like a failure. Parsing stops at the first character that is no digit: "1700000000 0"
    // gives 1700000000.
    errno = 0;
    char *end;
    long long seconds = strtoll(seconds_text, &end, 10);
    struct tm tm;
    char text[64];
    time_t when = (time_t)seconds;
    // The year is held to 0 through 9999 so that it fits the four-digit layout.
    if (errno == 0 && end != seconds_text && localtime_r(&when, &tm) != nullptr &&
        tm.tm_year + 1900 >= 0 && tm.tm_year + 1900 <= 9999 &&
        strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y\n", &tm) > 0) {
        vstream_fputs(text, out);
        return;
    }
    vstream_fprintf(out, "%s\n", seconds_text);
}

void printer::print_time(int type, const char *value) {
    vstream_fprintf(out, "%s: ", rec_type_name(type));
    format_time(out, value);
}

// Prints its own prefix, once the split has succeeded; a malformed attribute thus leaves a warning
// and no half-written line.
void printer::print_attr(int type) {
    // The split works in place: the warning shows the record as read.
    VSTRING *copy = vstring_strcpy(vstring_alloc(VSTRING_LEN(buf) + 1), vstring_str(buf));
    char *attr_name;
    char *attr_value;
    // A null result means success; otherwise it is the text of the error.
    if (const char *err = split_nameval(vstring_str(copy), &attr_name, &attr_value)) {
        msg_warn("%s: malformed attribute: %s: %.100s", name, err, vstring_str(buf));
    } else {
        prefix(type);
        if (strcmp(attr_name, "create_time") == 0) {
            vstream_fprintf(out, "%s: ", attr_name);
            format_time(out, attr_value);
        } else {
            vstream_fprintf(out, "%s: %s=%s\n", rec_type_name(type), attr_name, attr_value);
        }
    }
    // attr_name and attr_value point into the copy, so it is freed last.
    vstring_free(copy);
}

// Prints without looking at the printing field; that decision is left to the callers.
void printer::print_record(int type) {
    const char *text = vstring_str(buf);

    if (type == REC_TYPE_ATTR) {
        print_attr(type);
        vstream_fflush(out);
        return;
    }
    prefix(type);
    switch (type) {
    case REC_TYPE_TIME:
    case REC_TYPE_WARN:
        print_time(type, text);
        break;
    case REC_TYPE_CONT:
        // Outside the message content a text piece is just another named record on its own line.
        if (where == section::envelope) {
            vstream_fprintf(out, "%s: %s\n", rec_type_name(type), text);
            break;
        }
        if (want(QUEUEDUMP_VERBOSE))
            vstream_fputs("unterminated_text: ", out);
        // No newline yet: the pieces "aaa", "bbb" and a final "ccc" come out as the line
        // aaabbbccc. open_line remembers the unfinished line for extracted_marker().
        vstream_fputs(text, out);
        open_line = true;
        // One record a line: the pieces are shown apart.
        if (want(QUEUEDUMP_VERBOSE | QUEUEDUMP_OFFSET)) {
            VSTREAM_PUTC('\n', out);
            open_line = false;
        }
        break;
    case REC_TYPE_NORM:
        if (want(QUEUEDUMP_VERBOSE))
            vstream_fprintf(out, "%s: ", rec_type_name(type));
        vstream_fprintf(out, "%s\n", text);
        open_line = false;
        break;
    default:
        vstream_fprintf(out, "%s: %s\n", rec_type_name(type), text);
        break;
    }
    vstream_fflush(out);
}

// The first size record holds the data size and the data offset: both
// strictly decimal and positive.
step printer::size_record() {
    if (printing)
        print_record(REC_TYPE_SIZE);
    // A later size record is shown but not parsed, so it can neither fail nor change the numbers
    // in use.
    if (size_seen) {
        msg_warn("file contains multiple size records");
        return step::next;
    }
    size_seen = true;
    std::string_view rest(vstring_str(buf));
    off_t numbers[2];
    // Takes one blank-separated field per turn and leaves the remainder in rest. "5 7 1" gives 5
    // and 7; what follows the second field is ignored.
    for (off_t &number : numbers) {
        size_t start = rest.find_first_not_of(" \t");
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
        // The last field has no blank after it: the search gives npos, which the minimum turns
        // into the length of the text.
        size_t stop = std::min(rest.find_first_of(" \t"), rest.size());
        std::string field(rest.substr(0, stop));
        rest = rest.substr(stop);
        number = field.empty() ? -1 : off_cvt_string(field.c_str());
        if (number <= 0) {
            vstring_sprintf(why, "invalid size record: %.100s", vstring_str(buf));
            return step::fail;
        }
    }
    data_size = numbers[0];
    data_offset = numbers[1];
    // Compares by subtraction because the sum itself could overflow. skip_content() relies on this
    // when it adds the two numbers.
    if (data_size > LLONG_MAX - data_offset) {
        vstring_sprintf(why, "invalid size record: %.100s", vstring_str(buf));
        return step::fail;
    }
    if (!want(QUEUEDUMP_ENVELOPE)) {
        where = section::header;
        // The jump below passes over the content marker, so the state that content_marker() would
        // set is set here.
        printing = want(QUEUEDUMP_HEADER);
        return seek_to(data_offset);
    }
    return step::next;
}

step printer::content_marker() {
    if (where != section::envelope)
        msg_warn("%s: out-of-order message content marker", name);
    if (want(QUEUEDUMP_ENVELOPE))
        marker(REC_TYPE_MESG, "MESSAGE CONTENTS");
    where = section::header;
    // When just the body is wanted, the headers are read silently until text_record() finds where
    // it begins.
    printing = want(QUEUEDUMP_HEADER);
    if (!want(QUEUEDUMP_HEADER | QUEUEDUMP_BODY))
        return skip_content();
    return step::next;
}

step printer::text_record(int type) {
    const char *text = vstring_str(buf);
    // A piece that continues a line must not be judged as a header: "bbb" after "X-Long: aaa"
    // would otherwise begin the body.
    bool line_start = prev_type != REC_TYPE_CONT;

    // A leading space or tab continues the header before it. An empty line is neither header nor
    // continuation, so it begins the body and is printed as part of it.
    if (where == section::header && want(QUEUEDUMP_HEADER | QUEUEDUMP_BODY) && line_start &&
        is_header_buf(text, (ssize_t)VSTRING_LEN(buf)) == 0 && text[0] != ' ' && text[0] != '\t') {
        // The first line that is no header begins the body.
        where = section::body;
        if (want(QUEUEDUMP_BODY)) {
            printing = true;
        } else if (!want(QUEUEDUMP_ENVELOPE)) {
            // Just the headers were asked for, and they are complete.
            return step::stop;
        } else {
            // Envelope and headers without body: go straight to the extracted records, or read on
            // silently if the size is unknown.
            printing = false;
            return skip_content();
        }
    }
    if (printing)
        print_record(type);
    return step::next;
}

step printer::extracted_marker() {
    if (where == section::envelope)
        msg_warn("%s: out-of-order extracted segment marker", name);
    // The last text piece may have had no final record; the marker must still start on a new line.
    if (printing && open_line) {
        VSTREAM_PUTC('\n', out);
        open_line = false;
        vstream_fflush(out);
    }
    if (!want(QUEUEDUMP_ENVELOPE))
        return step::stop;
    marker(REC_TYPE_XTRA, "HEADER EXTRACTED");
    where = section::envelope;
    // The records from here on are envelope records, which are wanted once this point is reached.
    printing = true;
    return step::next;
}

// Ends the walk even when the marker is out of place; whatever follows it is not read.
step printer::end_marker() {
    if (where != section::envelope)
        msg_warn("%s: out-of-order message end marker", name);
    if (want(QUEUEDUMP_ENVELOPE))
        marker(REC_TYPE_END, "MESSAGE FILE END");
    return step::stop;
}

// Seen only when the record layer does not follow pointers itself.
step printer::pointer_record(int type) {
    if (printing)
        print_record(type);
    // The record is printed before the jump, so a pointer that cannot be followed is still shown
    // when printing is on.
    if (rec_goto(in, vstring_str(buf)) < 0)
        return failed("bad pointer record, or input is not seekable");
    return step::next;
}

step printer::handle(int type) {
    switch (type) {
    case REC_TYPE_SIZE:
        return size_record();
    case REC_TYPE_MESG:
        return content_marker();
    case REC_TYPE_NORM:
    case REC_TYPE_CONT:
        // Text types in the envelope get no header or body treatment and are printed like other
        // records.
        if (where == section::envelope)
            break;
        return text_record(type);
    case REC_TYPE_XTRA:
        return extracted_marker();
    case REC_TYPE_END:
        return end_marker();
    case REC_TYPE_PTR:
        return pointer_record(type);
    default:
        break;
    }
    if (printing)
        print_record(type);
    return step::next;
}

} // namespace

int queuedump_print(VSTREAM *in, VSTREAM *out, int flags, ssize_t limit, VSTRING *why) {
    printer p{.in = in,
              .out = out,
              .flags = flags,
              .why = why,
              .buf = vstring_alloc(100),
              .name = VSTREAM_PATH(in),
              .printing = (flags & QUEUEDUMP_ENVELOPE) != 0};
    int result = QUEUEDUMP_OK;

    // Looks at the first byte without using it up. Empty input passes this check and ends at the
    // first read below with QUEUEDUMP_OK.
    int first = VSTREAM_GETC(in);
    if (first != VSTREAM_EOF) {
        // strchr() also finds the terminating null of the list, so a zero byte has to be excluded
        // by itself.
        if (first == 0 || strchr(first_record_types, first) == nullptr) {
            msg_warn("%s: input is not a valid queue file", p.name);
            vstring_free(p.buf);
            return QUEUEDUMP_OK;
        }
        VSTREAM_UNGETC(in, first);
    }
    if (p.want(QUEUEDUMP_ENVELOPE)) {
        vstream_fprintf(out, "*** ENVELOPE RECORDS %s ***\n", p.name);
        vstream_fflush(out);
    }
    // Verbose mode asks the record layer to hand over pointer and padding records; otherwise it
    // deals with them itself.
    int rec_flags = p.want(QUEUEDUMP_VERBOSE) ? REC_FLAG_NONE : REC_FLAG_DEFAULT;
    for (;;) {
        // Taken before the read, which moves the position past the record.
        if (p.want(QUEUEDUMP_OFFSET))
            p.offset = vstream_ftell(in);
        int type = rec_get_raw(in, p.buf, limit, rec_flags);
        if (type == REC_TYPE_EOF)
            break;
        if (type < 0) {
            vstring_strcpy(why, "record read error");
            result = QUEUEDUMP_FAILED;
            break;
        }
        step next = p.handle(type);
        // Set after handle(), which still needs the type of the record before this one.
        p.prev_type = type;
        if (next == step::stop)
            break;
        if (next == step::fail) {
            result = QUEUEDUMP_FAILED;
            break;
        }
    }
    vstream_fflush(out);
    vstring_free(p.buf);
    return result;
}

ssize_t queuedump_limit(int fd) {
    struct stat st;

    // Pipes, empty files and a failed fstat() give 0, which means no limit. The upper bound keeps
    // the cast from changing the value.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= SSIZE_MAX)
        return (ssize_t)st.st_size;
    return 0;
}
