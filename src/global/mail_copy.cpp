// mail_copy.cpp - copy the content of a queued message to a mailbox, file
// or command.
#include "mail_copy.h"

#include "file_limit.h"
#include "mail_params.h"
#include "mark_corrupt.h"
#include "mbox_open.h"
#include "msg.h"
#include "quote_822_local.h"
#include "rec_type.h"
#include "record.h"
#include "scoped.h"
#include "sys_exits.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes optional envelope lines and then the content records of a message to a stream, and
// reports the outcome as a bit mask. mail_copy() first checks sizes and addresses and notes the
// old end of a file destination, then lets write_envelope() and copy_content() do the writing, and
// finally flushes and closes. Errors are gathered on the way and judged near the end, so that a
// file can be cut back to its old length. src must stand at the start of the content and stays
// open, while dst is closed whenever mail_copy() returns.
constexpr char myname[] = "mail_copy";

// Fault injection codes (fault_injection_code).
constexpr int FAULT_BAD_END = 1;
constexpr int FAULT_READ = 2;
constexpr int FAULT_WRITE = 3;

bool has_line_break(const char *addr) {
    return addr != nullptr && strpbrk(addr, "\r\n") != nullptr;
}

// A queue file larger than the file size limit would fail at every
// delivery attempt and be retried for ever.
void check_file_limit(VSTREAM *src) {
    struct stat st;

    if (fstat(vstream_fileno(src), &st) < 0)
        msg_fatal("fstat: %m");
    off_t limit = get_file_limit();
    if (st.st_size > limit)
        msg_panic("file size limit %lu < message size %lu. This causes large messages to be "
                  "delivered repeatedly after they were submitted with \"mailsubmit -t\" or after "
                  "recipients were added with the Milter SMFIR_ADDRCPT request",
                  (unsigned long)limit, (unsigned long)st.st_size);
}

// The envelope lines that flags ask for.
void write_envelope(const char *sender, const char *orig_rcpt, const char *delivered, VSTREAM *dst,
                    int flags, const char *eol) {
    vstring_ptr buf(vstring_alloc(100));

    // One quoted form of the sender serves both lines below; they must be written before the
    // recipient blocks reuse buf.
    if (flags & (MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH))
        quote_822_local_flags(buf.get(), sender, QUOTE_OPT_8BIT);
    if (flags & MAIL_COPY_FROM_LINE) {
        time_t now = time(nullptr);
        struct tm tm;
        char date[32];
        asctime_r(localtime_r(&now, &tm), date);
        // asctime_r() puts a newline after its 24 characters; %.24s drops it, so that eol alone
        // ends the line. An empty sender is written as MAILER-DAEMON.
        vstream_fprintf(dst, "From %s  %.24s%s", *sender ? vstring_str(buf.get()) : "MAILER-DAEMON",
                        date, eol);
    }
    if (flags & MAIL_COPY_ADD_RETURN_PATH)
        vstream_fprintf(dst, "Return-Path: <%s>%s", *sender ? vstring_str(buf.get()) : "", eol);
    if ((flags & MAIL_COPY_ADD_ORIG_RCPT) && *orig_rcpt) {
        quote_822_local_flags(buf.get(), orig_rcpt, QUOTE_OPT_8BIT);
        vstream_fprintf(dst, "X-Original-To: %s%s", vstring_str(buf.get()), eol);
    }
    if (flags & MAIL_COPY_ADD_DELIVERED) {
        quote_822_local_flags(buf.get(), delivered, QUOTE_OPT_8BIT);
        vstream_fprintf(dst, "Delivered-To: %s%s", vstring_str(buf.get()), eol);
    }
}

// Copies the content records; returns the type of the record that ended
// them.
int copy_content(VSTREAM *src, VSTREAM *dst, int flags, const char *eol, int &last_type) {
    vstring_ptr buf(vstring_alloc(100));
    int type;

    last_type = REC_TYPE_NORM;
    while ((type = rec_get(src, buf.get(), 0)) > 0 &&
           (type == REC_TYPE_NORM || type == REC_TYPE_CONT)) {
        const char *text = vstring_str(buf.get());
        ssize_t len = VSTRING_LEN(buf.get());
        // A REC_TYPE_CONT record is a piece of a line that goes on in the next record, so only a
        // record after REC_TYPE_NORM begins a line. With "ab" as CONT and "From x" as NORM the
        // output is "abFrom x", without an escape. The initial REC_TYPE_NORM makes the very first
        // record a line start.
        if (last_type == REC_TYPE_NORM) {
            if ((flags & MAIL_COPY_ESCAPE_FROM) && len >= 5 && strncmp(text, "From ", 5) == 0)
                VSTREAM_PUTC('>', dst);
            if ((flags & MAIL_COPY_DOT_STUFF) && len > 0 && text[0] == '.')
                VSTREAM_PUTC('.', dst);
        }
        if (len > 0)
            vstream_fwrite(dst, text, len);
        if (type == REC_TYPE_NORM)
            vstream_fputs(eol, dst);
        last_type = type;
        // After a write error the rest is pointless. The type returned is then still a content
        // type, which says nothing about how the content ends.
        if (vstream_ferror(dst))
            break;
    }
    return type;
}

} // namespace

int mail_copy_check_envelope(const char *sender, const char *orig_rcpt, const char *delivered,
                             int flags, DSN_BUF *why) {
    const char *status = nullptr;
    const char *which = nullptr;

    // Only the addresses that flags will write are checked, and a bad sender is reported ahead of
    // a bad recipient. A null address passes here; mail_copy() rejects it on its own.
    if ((flags & (MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH)) && has_line_break(sender)) {
        status = "5.1.7";
        which = "sender";
    } else if (((flags & MAIL_COPY_ADD_ORIG_RCPT) && has_line_break(orig_rcpt)) ||
               ((flags & MAIL_COPY_ADD_DELIVERED) && has_line_break(delivered))) {
        status = "5.1.3";
        which = "recipient";
    }
    if (status == nullptr)
        return 0;
    if (why != nullptr)
        dsb_simple(why, status, "%s address contains a carriage return or line feed", which);
    return -1;
}

int mail_copy(const char *sender, const char *orig_rcpt, const char *delivered, VSTREAM *src,
              VSTREAM *dst, int flags, const char *eol, DSN_BUF *why) {
    check_file_limit(src);
    if ((flags & (MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH)) && sender == nullptr)
        msg_panic("%s: null sender", myname);
    if ((flags & MAIL_COPY_ADD_ORIG_RCPT) && orig_rcpt == nullptr)
        msg_panic("%s: null orig_rcpt", myname);
    if ((flags & MAIL_COPY_ADD_DELIVERED) && delivered == nullptr)
        msg_panic("%s: null delivered", myname);

    // A line break in an envelope address would write lines of its own
    // choosing, even a message separator: refuse before writing anything.
    if (mail_copy_check_envelope(sender, orig_rcpt, delivered, flags, why) < 0) {
        (void)vstream_fclose(dst);
        return MAIL_COPY_FAIL_WRITE;
    }

    off_t old_length = 0;
    // The old end of the file is the point to cut back to after a failure, so it has to be known
    // before the first write.
    if ((flags & MAIL_COPY_TO_FILE) && (old_length = vstream_fseek(dst, 0, SEEK_END)) < 0)
        msg_fatal("seek file %s: %m", VSTREAM_PATH(dst));

    write_envelope(sender, orig_rcpt, delivered, dst, flags, eol);
    int last_type;
    int end_type = copy_content(src, dst, flags, eol, last_type);
    // The error of a failed read or write, before anything else runs.
    int copy_errno = errno;
    bool failed_in_copy = vstream_ferror(dst);

    int corrupt = 0;
    // After a write error the loop stopped early, so end_type is no evidence about the queue file
    // and the line ends below are not worth adding.
    if (!vstream_ferror(dst)) {
        if (end_type != REC_TYPE_XTRA || var_fault_inj_code == FAULT_BAD_END) {
            // A failed read is no proof of damage: the next attempt may
            // read the file fine.
            if (!vstream_ferror(src)) {
                msg_warn("bad record type: %d in message content", end_type);
                corrupt = mark_corrupt(src) < 0;
            }
        }
        // Content that stops in a partial line still gets its line end, so that the blank line
        // asked for below really is blank.
        if (last_type == REC_TYPE_CONT)
            vstream_fputs(eol, dst);
        if (flags & MAIL_COPY_END_BLANK)
            vstream_fputs(eol, dst);
    }

    bool read_error = vstream_ferror(src);
    bool write_error = vstream_fflush(dst) != 0;
    // If the copy itself failed, errno may have been changed by later calls, so the saved value
    // names the cause.
    int write_errno = failed_in_copy ? copy_errno : errno;
    // For a file, success means that the system accepted the data for stable storage. fsync() sees
    // only what the flush above has already handed to the kernel.
    if ((flags & MAIL_COPY_TO_FILE) && !write_error && fsync(vstream_fileno(dst)) < 0) {
        write_error = true;
        write_errno = errno;
    }
    if (var_fault_inj_code == FAULT_READ) {
        read_error = true;
        copy_errno = ENOENT;
    }
    if (var_fault_inj_code == FAULT_WRITE) {
        write_error = true;
        write_errno = ENOENT;
    }

    if ((flags & MAIL_COPY_TO_FILE) && (corrupt || read_error || write_error)) {
        // Drop what could not be written, so that closing adds nothing
        // after the truncation.
        vstream_fpurge(dst, VSTREAM_PURGE_BOTH);
        if (ftruncate(vstream_fileno(dst), old_length) < 0)
            msg_warn("truncate file %s: %m", VSTREAM_PATH(dst));
    }
    // Closing can fail as well, but an earlier write error keeps its own errno as the first cause.
    if (vstream_fclose(dst) != 0 && !write_error) {
        write_error = true;
        write_errno = errno;
    }

    // The read error wins in why when both happened. Corruption alone leaves why untouched, so the
    // caller learns of it only from the result.
    if (why != nullptr && read_error) {
        errno = copy_errno;
        dsb_unix(why, (errno == EAGAIN || errno == ESTALE || errno == EIO) ? "4.3.0" : "5.3.0",
                 sys_exits_strerror(EX_IOERR), "error reading message: %m");
    } else if (why != nullptr && write_error) {
        errno = write_errno;
        dsb_unix(why, mbox_dsn(errno, "5.3.0"), sys_exits_strerror(EX_IOERR),
                 "error writing message: %m");
    }
    // Unlike why, errno prefers the write error. It is set last because closing and formatting may
    // change it.
    if (write_error)
        errno = write_errno;
    else if (read_error)
        errno = copy_errno;
    return (corrupt ? MAIL_COPY_FAIL_CORRUPT : 0) | (read_error ? MAIL_COPY_FAIL_READ : 0) |
           (write_error ? MAIL_COPY_FAIL_WRITE : 0);
}
