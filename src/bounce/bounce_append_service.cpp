// bounce_append_service.cpp - appending one status record to a message's
// bounce, defer or trace log.
#include "bounce_append_private.h"
#include "bounce_service.h"
#include "deliver_flock.h"
#include "fsync_dir.h"
#include "iostuff.h"
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "myflock.h"
#include "quote_822_local.h"
#include "rcpt_buf.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// A header-quoted address, "" for the null address.
const char *quoted(VSTRING *buf, const char *address) {
    if (*address == 0)
        return "";
    return vstring_str(quote_822_local_flags(buf, address, QUOTE_OPT_8BIT));
}

void add_line(VSTRING *rec, const char *name, const char *value) {
    vstring_sprintf_append(rec, "%s=%s\n", name, value);
}

// The record: an empty line, the name=value lines, an empty line.
void format_record(VSTRING *rec, const RECIPIENT *rcpt, const DSN *dsn) {
    vstring_ptr quote_buf(vstring_alloc(100));
    const char *recipient = quoted(quote_buf.get(), rcpt->address);

    vstring_strcpy(rec, "\n");
    if (var_oldlog_compat)
        vstring_sprintf_append(rec, "<%s>: %s\n", recipient, dsn->reason);
    add_line(rec, MAIL_ATTR_RECIP, *recipient ? recipient : "<>");
    if (rcpt->orig_addr != nullptr && *rcpt->orig_addr &&
        strcasecmp(rcpt->orig_addr, rcpt->address) != 0)
        add_line(rec, MAIL_ATTR_ORCPT, quoted(quote_buf.get(), rcpt->orig_addr));
    if (rcpt->offset > 0)
        vstring_sprintf_append(rec, "%s=%ld\n", MAIL_ATTR_OFFSET, static_cast<long>(rcpt->offset));
    if (rcpt->dsn_orcpt != nullptr && *rcpt->dsn_orcpt)
        add_line(rec, MAIL_ATTR_DSN_ORCPT, rcpt->dsn_orcpt);
    if (rcpt->dsn_notify != 0)
        vstring_sprintf_append(rec, "%s=%d\n", MAIL_ATTR_DSN_NOTIFY, rcpt->dsn_notify);
    if (*dsn->status)
        add_line(rec, MAIL_ATTR_DSN_STATUS, dsn->status);
    if (*dsn->action)
        add_line(rec, MAIL_ATTR_DSN_ACTION, dsn->action);
    if (*dsn->dtype && *dsn->dtext) {
        add_line(rec, MAIL_ATTR_DSN_DTYPE, dsn->dtype);
        add_line(rec, MAIL_ATTR_DSN_DTEXT, dsn->dtext);
    }
    if (*dsn->mtype && *dsn->mname) {
        add_line(rec, MAIL_ATTR_DSN_MTYPE, dsn->mtype);
        add_line(rec, MAIL_ATTR_DSN_MNAME, dsn->mname);
    }
    if (*dsn->reason)
        add_line(rec, MAIL_ATTR_DSN_REASON, dsn->reason);
    vstring_strcat(rec, "\n");
}

BOUNCE_APPEND_DIR_SYNC_FN dir_sync_fn = fsync_parent_dir;

// Puts the file back as it was before a failed append: a partial record
// never stays in the log. Only a failed truncation stops the process.
void undo_append(int fd, off_t orig_size, const char *service, const char *id) {
    int saved_errno = errno;
    if (ftruncate(fd, orig_size) < 0)
        msg_fatal("truncate file %s %s: %m", service, id);
    // The truncation itself must reach the disk before the reply.
    (void)fsync(fd);
    errno = saved_errno;
}

// Writes and syncs the whole record: 0, or -1 (logged) with the file put
// back as it was. A full disk is a failure of this request only: the
// client defers the recipient, and the service goes on.
int write_record(int fd, off_t orig_size, const VSTRING *rec, const char *service, const char *id) {
    if (write_buf(fd, vstring_str(rec), VSTRING_LEN(rec), 0) == VSTRING_LEN(rec) && fsync(fd) == 0)
        return 0;
    undo_append(fd, orig_size, service, id);
    msg_warn("append file %s %s: %m", service, id);
    return -1;
}

// The end of the last whole record: the file size, unless a writer was
// killed or the system went down between its write and its sync. The
// torn tail (never acknowledged, so its client reports it again) would
// otherwise run into the next record and lend it its fields. Returns -1
// on a read error.
off_t last_record_end(int fd, off_t size) {
    char buf[4096];
    off_t end = size;
    bool newline_after = false;

    // The usual case: the file ends with a record's closing empty line.
    if (size >= 2 && pread(fd, buf, 2, size - 2) == 2 && buf[0] == '\n' && buf[1] == '\n')
        return size;

    while (end > 0) {
        off_t start = end > static_cast<off_t>(sizeof(buf)) ? end - sizeof(buf) : 0;
        ssize_t len = pread(fd, buf, end - start, start);
        if (len != end - start)
            return -1;
        for (ssize_t i = len - 1; i >= 0; i--) {
            bool newline = buf[i] == '\n';
            if (newline && newline_after)
                return start + i + 2;
            newline_after = newline;
        }
        end = start;
    }
    return 0;
}

// Truncates a torn tail away; returns the size from which to append, or
// -1 (logged) after a read error.
off_t drop_torn_tail(int fd, off_t size, const char *service, const char *id) {
    if (size == 0)
        return size;
    off_t end = last_record_end(fd, size);
    if (end < 0) {
        msg_warn("read file %s %s: %m", service, id);
        return -1;
    }
    if (end == size)
        return size;
    msg_warn("%s %s: removing %ld bytes of an incomplete record", service, id,
             static_cast<long>(size - end));
    if (ftruncate(fd, end) < 0)
        msg_fatal("truncate file %s %s: %m", service, id);
    return end;
}

// Appends the record to the open, locked log: 0, or -1 (logged).
int append_locked(VSTREAM *log, const VSTRING *rec, const char *service, const char *id) {
    int fd = vstream_fileno(log);
    off_t orig_size = lseek(fd, 0, SEEK_END);

    if (orig_size < 0) {
        msg_warn("seek file %s %s: %m", service, id);
        return -1;
    }
    if ((orig_size = drop_torn_tail(fd, orig_size, service, id)) < 0)
        return -1;
    if (write_record(fd, orig_size, rec, service, id) < 0)
        return -1;
    // A log that this append created (or that an earlier one created and
    // left empty) exists on disk only once its directory entry does: else
    // a power loss takes the record that the reply is about to confirm.
    if (orig_size == 0 && dir_sync_fn(VSTREAM_PATH(log)) < 0) {
        msg_warn("sync directory of file %s %s: %m", service, id);
        undo_append(fd, orig_size, service, id);
        return -1;
    }
    return 0;
}

} // namespace

BOUNCE_APPEND_DIR_SYNC_FN bounce_append_dir_sync_fn(BOUNCE_APPEND_DIR_SYNC_FN fn) {
    BOUNCE_APPEND_DIR_SYNC_FN previous = dir_sync_fn;
    dir_sync_fn = fn;
    return previous;
}

int bounce_append_service(int, const char *service, const char *id, const RECIPIENT *rcpt,
                          const DSN *dsn) {
    static VSTRING *rec;

    if (rec == nullptr)
        rec = vstring_alloc(500);
    format_record(rec, rcpt, dsn);

    VSTREAM *log = mail_queue_open(service, id, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (log == nullptr) {
        msg_warn("open file %s %s: %m", service, id);
        return -1;
    }
    int status = -1;
    if (deliver_flock(vstream_fileno(log), MYFLOCK_STYLE_POSIX, nullptr) < 0)
        msg_warn("lock file %s %s: %m", service, id);
    else
        status = append_locked(log, rec, service, id);
    // Closing releases the lock.
    if (vstream_fclose(log) != 0)
        msg_warn("append file %s %s: %m", service, id);
    return status;
}
