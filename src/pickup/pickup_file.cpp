// pickup_file.cpp - one maildrop file into the cleanup service.
#include "attr.h"
#include "cleanup_user.h"
#include "input_transp.h"
#include "mail_date.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "msg.h"
#include "mymalloc.h"
#include "pickup.h"
#include "pickup_private.h"
#include "rec_attr_map.h"
#include "rec_type.h"
#include "record.h"
#include "safe_open.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <string>

// Carries one maildrop file into the cleanup service and decides whether the file may be removed.
// pickup_file() opens it, exchanges queue id and flags with the service, and calls pickup_copy(),
// which sends envelope, content and extracted segments in that order, each through copy_segment(),
// and then reads the service's verdict. PICKUP_INFO travels along with the file's status, queue id
// and first sender. Within the copy, zero means carry on and any other value is the final result.
// Failed writes keep the file for another scan, while records that break the format remove it.
char *var_filter_xport;
char *var_input_transp;
// Set once by pickup_post_init() from the text in var_input_transp, and applied to each file's
// cleanup flags in pickup_file().
int pickup_input_transp_mask;

namespace {

constexpr time_t future_slack_sec = 7200;
constexpr time_t day_sec = 86400;

// Accepted record types per segment; the first letter ends the segment.
constexpr const char envelope_types[] = "MCTcFILSDRO/WVA>K<ion";
// copy_segment() and is_dropped() recognise a segment by the address of its array, not by its
// letters. Callers must pass these very arrays; an equal string elsewhere would not match.
constexpr const char content_types[] = "XLNw";
constexpr const char extracted_types[] = "EDRO/PreAFIL>Kon";

VSTREAM *open_maildrop_file(const char *path, struct stat *st, VSTRING *why) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO.
    return safe_open(path, O_RDONLY | O_NONBLOCK, 0, st, (uid_t)-1, (gid_t)-1, why);
}

PICKUP_OPEN_FN open_fn = open_maildrop_file;

// A message that the system itself put back into maildrop: owned by the
// mail owner and readable by nobody else.
bool is_requeued(const struct stat &st) {
    // Only the read bit for others is tested: a file of the mail owner with mode 0640 counts as
    // requeued, one with mode 0644 does not.
    return st.st_uid == var_owner_uid && (st.st_mode & S_IROTH) == 0;
}

// Well-formed attributes without a record type of their own are dropped
// from the extracted segment; anything else there is the cleanup
// service's to judge.
bool is_plain_attr(const VSTRING *buf) {
    // Split in a copy, because split_nameval() works in a writable buffer and the record in buf
    // may still have to be sent unchanged.
    std::string copy(vstring_str(buf), VSTRING_LEN(buf));
    char *name;
    char *value;
    return split_nameval(copy.data(), &name, &value) == nullptr && rec_attr_map(name) == 0;
}

bool is_dropped(const char *expected, int type, const VSTRING *buf) {
    // Content records all go through as they are; dropping applies to the envelope and extracted
    // segments.
    if (expected == content_types)
        return false;
    // A filter or redirect request inside the file is accepted as well formed but not passed on.
    // The only filter record sent is the one pickup_copy() writes from the service's own setting.
    if (type == REC_TYPE_FILT || type == REC_TYPE_RDR)
        return true;
    if (expected == extracted_types)
        return type == REC_TYPE_RRTO || type == REC_TYPE_ERTO ||
               (type == REC_TYPE_ATTR && is_plain_attr(buf));
    return false;
}

bool is_text(int type) {
    return type == REC_TYPE_NORM || type == REC_TYPE_CONT;
}

} // namespace

PICKUP_OPEN_FN pickup_open_fn(PICKUP_OPEN_FN fn) {
    PICKUP_OPEN_FN previous = open_fn;
    open_fn = fn;
    return previous;
}

void pickup_init(PICKUP_INFO *info) {
    *info = PICKUP_INFO{};
}

void pickup_free(PICKUP_INFO *info) {
    // The path is not released here: the caller sets it and keeps ownership, as pickup_pass() does
    // with its own myfree().
    for (char *text : {info->id, info->sender})
        if (text != nullptr)
            myfree(text);
    // Cleared so that a second call finds nothing to free.
    info->id = info->sender = nullptr;
}

int file_read_error(PICKUP_INFO *info, int type) {
    msg_warn("uid=%ld: unexpected or malformed record type %d", (long)info->st.st_uid, type);
    return REMOVE_MESSAGE_FILE;
}

int cleanup_service_error_reason(PICKUP_INFO *info, int status, const char *reason) {
    // Logs only when the cleanup service gave no text of its own.
    if (reason == nullptr || *reason == 0)
        msg_warn("%s: error writing %s: %s", info->id, info->path, cleanup_strerror(status));
    // The status is a set of bits, and either of these two is enough to remove the file, even next
    // to others. A plain CLEANUP_STAT_WRITE keeps it.
    return (status & (CLEANUP_STAT_BAD | CLEANUP_STAT_RCPT)) ? REMOVE_MESSAGE_FILE
                                                             : KEEP_MESSAGE_FILE;
}

int copy_segment(VSTREAM *qfile, VSTREAM *cleanup, PICKUP_INFO *info, VSTRING *buf,
                 const char *expected) {
    bool arrival_sent = false;
    bool text_seen = false;

    for (;;) {
        int type = rec_get_raw(qfile, buf, var_line_limit, REC_FLAG_DEFAULT);
        // The test for zero must come first: strchr() finds the terminating null of the list, so a
        // type of 0 would otherwise pass as expected.
        if (type <= 0 || strchr(expected, type) == nullptr)
            return file_read_error(info, type);
        if (msg_verbose)
            msg_info("%s: read %c %s", info->id, type, vstring_str(buf));
        // The end marker is not copied, since pickup_copy() writes the segment markers itself.
        if (type == *expected)
            return 0;
        if (type == REC_TYPE_TIME)
            arrival_sent = true;
        // Only the first sender is remembered. If no time record came before it, the file's
        // modification time, already corrected by pickup_copy(), is sent ahead of it as the
        // arrival time.
        if (type == REC_TYPE_FROM && info->sender == nullptr) {
            info->sender = mystrdup(vstring_str(buf));
            if (!arrival_sent &&
                rec_fprintf(cleanup, REC_TYPE_TIME, "%ld", (long)info->st.st_mtime) < 0)
                return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);
            arrival_sent = true;
        }
        if (is_dropped(expected, type, buf))
            continue;
        // A first body line that starts with white space would continue
        // our Received header.
        if (expected == content_types && is_text(type) && !text_seen) {
            // Set at the first text record whatever it holds, so later lines that start with white
            // space are left alone. The empty record below ends the header block.
            text_seen = true;
            const char *text = vstring_str(buf);
            if ((*text == ' ' || *text == '\t') && rec_fputs(cleanup, REC_TYPE_NORM, "") < 0)
                return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);
        }
        // The length is passed along, so a null byte inside a record does not cut it short.
        if (rec_put(cleanup, type, vstring_str(buf), (ssize_t)VSTRING_LEN(buf)) < 0)
            return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);
    }
}

int pickup_copy(VSTREAM *qfile, VSTREAM *cleanup, PICKUP_INFO *info, VSTRING *buf) {
    time_t now = time(nullptr);
    int result;

    // A date exactly 7200 seconds ahead is accepted; at 7201 it is replaced by the current time,
    // because it later serves as arrival time and Received date. An old date is only reported:
    // 200000 seconds counts as 2 days.
    if (info->st.st_mtime > now + future_slack_sec) {
        msg_warn("%s: message dated %ld seconds into the future", info->id,
                 (long)(info->st.st_mtime - now));
        info->st.st_mtime = now;
    } else if (info->st.st_mtime < now - day_sec) {
        msg_warn("%s: message has been queued for %d days", info->id,
                 (int)((now - info->st.st_mtime) / day_sec));
    }
    // The configured filter goes out before any record of the file.
    if (*var_filter_xport && rec_fputs(cleanup, REC_TYPE_FILT, var_filter_xport) < 0)
        return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);

    if ((result = copy_segment(qfile, cleanup, info, buf, envelope_types)) != 0)
        return result;
    // An empty sender address is stored as an empty string and passes; null means that the
    // envelope had no sender record at all.
    if (info->sender == nullptr) {
        msg_warn("%s: uid=%ld: no envelope sender", info->id, (long)info->st.st_uid);
        return REMOVE_MESSAGE_FILE;
    }
    if (is_requeued(info->st))
        msg_info("%s: uid=%d from=<%s> orig_id=%s", info->id, (int)info->st.st_uid, info->sender,
                 strrchr(info->path, '/') ? strrchr(info->path, '/') + 1 : info->path);
    else
        msg_info("%s: uid=%d from=<%s>", info->id, (int)info->st.st_uid, info->sender);

    // The Received header must follow the content marker directly, ahead of the file's own lines.
    // copy_segment() relies on that when it looks at the first body line.
    if (rec_fputs(cleanup, REC_TYPE_MESG, "") < 0 ||
        rec_fprintf(cleanup, REC_TYPE_NORM, "Received: by %s (%s, from userid %ld)", var_myhostname,
                    var_mail_name, (long)info->st.st_uid) < 0 ||
        rec_fprintf(cleanup, REC_TYPE_NORM, "\tid %s; %s", info->id, mail_date(info->st.st_mtime)) <
            0)
        return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);

    if ((result = copy_segment(qfile, cleanup, info, buf, content_types)) != 0)
        return result;
    if (rec_fputs(cleanup, REC_TYPE_XTRA, "") < 0)
        return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);
    if ((result = copy_segment(qfile, cleanup, info, buf, extracted_types)) != 0)
        return result;
    // The flush pushes out buffered records, so a late write error is noticed before the answer is
    // awaited.
    if (rec_fputs(cleanup, REC_TYPE_END, "") < 0 || vstream_fflush(cleanup) != 0)
        return cleanup_service_error_reason(info, CLEANUP_STAT_WRITE, nullptr);

    int status = CLEANUP_STAT_WRITE;
    VSTRING *reason = vstring_alloc(10);
    // Both attributes must arrive. A partial answer may already have stored a status, so it is set
    // back to a write error and the file is kept.
    if (attr_scan0(cleanup, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                   RECV_ATTR_STR(MAIL_ATTR_WHY, reason), ATTR_TYPE_END) != 2)
        status = CLEANUP_STAT_WRITE;
    result = status == CLEANUP_STAT_OK
                 ? REMOVE_MESSAGE_FILE
                 : cleanup_service_error_reason(info, status, vstring_str(reason));
    // Freed only now, because the call above still reads the reason's text.
    vstring_free(reason);
    return result;
}

int pickup_file(PICKUP_INFO *info) {
    VSTRING *why = vstring_alloc(100);
    VSTREAM *qfile = open_fn(info->path, &info->st, why);

    if (qfile == nullptr) {
        // Saved at once, as the logging below may change errno.
        int err = errno;
        int result = KEEP_MESSAGE_FILE;
        if (err == ENOENT) {
            result = REMOVE_MESSAGE_FILE;
        } else {
            msg_warn("open input file %s: %s", info->path, vstring_str(why));
            if (err == EACCES)
                msg_warn("if this file was created by Vantrel < 1.1, then you may have to chmod "
                         "a+r %s/%s",
                         var_queue_dir, info->path);
            // Only what safe_open() itself refused is not mail: a link, a
            // directory, a file that changed under us. A descriptor
            // shortage or an I/O error says nothing about the file.
            else if (err == EPERM || err == EISDIR)
                result = REMOVE_MESSAGE_FILE;
        }
        vstring_free(why);
        return result;
    }
    vstring_free(why);

    int cleanup_flags =
        input_transp_cleanup(CLEANUP_FLAG_BOUNCE | CLEANUP_FLAG_FILTER | CLEANUP_FLAG_BCC_OK |
                                 CLEANUP_FLAG_MAP_OK | CLEANUP_FLAG_MILTER,
                             pickup_input_transp_mask);
    // Requeued mail goes in without the Milter flag, whatever the options mask allows.
    if (is_requeued(info->st))
        cleanup_flags &= ~CLEANUP_FLAG_MILTER;

    // Stands unless the exchange below succeeds, so a failed handshake leaves the file for the
    // next scan.
    int result = KEEP_MESSAGE_FILE;
    VSTREAM *cleanup = mail_connect_wait(MAIL_CLASS_PUBLIC, var_cleanup_service);
    VSTRING *buf = vstring_alloc(100);
    // The order is fixed: the cleanup service speaks first with the queue id, and only then are
    // the flags sent.
    if (attr_scan0(cleanup, ATTR_FLAG_STRICT, RECV_ATTR_STR(MAIL_ATTR_QUEUEID, buf),
                   ATTR_TYPE_END) == 1 &&
        attr_print0(cleanup, ATTR_FLAG_NONE, SEND_ATTR_INT(MAIL_ATTR_FLAGS, cleanup_flags),
                    ATTR_TYPE_END) == 0) {
        // Copied because pickup_copy() reuses buf for the file's records.
        info->id = mystrdup(vstring_str(buf));
        result = pickup_copy(qfile, cleanup, info, buf);
    }
    vstring_free(buf);
    (void)vstream_fclose(cleanup);
    (void)vstream_fclose(qfile);
    return result;
}
