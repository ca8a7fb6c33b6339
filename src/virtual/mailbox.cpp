// mailbox.cpp - the mailbox, uid and gid of a hosted address, and delivery
// to a mailbox file with those rights.
#include "fsync_dir.h"
#include "mail_addr_find.h"
#include "mail_copy.h"
#include "mbox_open.h"
#include "msg.h"
#include "mymalloc.h"
#include "set_eugid.h"
#include "virtual.h"
#include "vstream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

// A table value read strictly as a decimal id: digits only, and a value
// that fits; anything else ("100x", "-1", "") is -1.
long parse_id(const char *text) {
    // The loop below would run zero times for an empty text and give id 0, so that case is refused
    // first.
    if (*text == 0)
        return -1;
    unsigned long value = 0;
    for (const char *cp = text; *cp; cp++) {
        if (*cp < '0' || *cp > '9')
            return -1;
        // Tests for overflow before multiplying. With a 32-bit unsigned int, 4294967296 reaches
        // this line with value 429496729 and digit 6; (4294967295 - 6) / 10 is 429496728, which is
        // smaller, so the id is refused.
        if (value > (UINT_MAX - (unsigned)(*cp - '0')) / 10)
            return -1;
        value = value * 10 + (*cp - '0');
    }
    return (long)value;
}

// The id of the address in maps, at least min; false after a warning and
// a 4.3.5 status in why.
bool lookup_id(MAPS *maps, const char *user, const char *address, long min, const char *what,
               DSN_BUF *why, long *id) {
    const char *value = mail_addr_find(maps, user, nullptr);
    if (value == nullptr) {
        // Malformed text comes back as -1, which is below both minimums in use, so one comparison
        // catches bad text and ids that are too low. With a minimum of 100, "100x" and "50" both
        // end up here.
        msg_warn("recipient %s: not found in %s", address, maps->title);
    } else if ((*id = parse_id(value)) < min) {
        msg_warn("recipient %s: bad %s %s in %s", address, what, value, maps->title);
    } else {
        return true;
    }
    // A 4.x.x status marks the failure as temporary; the caller then defers the recipient, which
    // leaves time to correct the table.
    dsb_simple(why, "4.3.5", "mail system configuration error");
    return false;
}

} // namespace

// Finds the mailbox path, then the uid, then the gid, and hands over to the file or maildir
// delivery. It returns 0 only when the mailbox lookup finds nothing and reports no error; *statusp
// is then left unset and deliver_recipient treats the address as unknown. state and usr_attr are
// copies, so changes to their fields stay here, but the why buffer is reached by pointer and
// shared with the caller.
int deliver_mailbox(LOCAL_STATE state, USER_ATTR usr_attr, int *statusp) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    if (*var_virt_mailbox_base != '/')
        msg_fatal("do not specify relative pathname: %s = %s", "virtual_mailbox_base",
                  var_virt_mailbox_base);
    const char *result = mail_addr_find(virtual_mailbox_maps, attr.user, nullptr);
    if (result == nullptr) {
        // A null result can also mean that the lookup failed. Only a clean miss returns 0; a table
        // error is deferred, since otherwise existing users would bounce as unknown while the
        // table is unavailable.
        if (virtual_mailbox_maps->error == 0)
            return 0;
        msg_warn("table %s: lookup %s: %m", virtual_mailbox_maps->title, attr.user);
        dsb_simple(attr.why, "4.3.5", "mail system configuration error");
        *statusp = virtual_defer(&state);
        return 1;
    }
    std::string path = std::string(var_virt_mailbox_base) + "/" + result;

    long uid, gid;
    // The gid is looked up only after the uid was accepted, so why describes the first failure.
    // The uid has a configurable minimum, while the fixed minimum of 1 keeps gid 0 out.
    if (!lookup_id(virtual_uid_maps, attr.user, attr.rcpt.address, var_virt_minimum_uid, "uid",
                   attr.why, &uid) ||
        !lookup_id(virtual_gid_maps, attr.user, attr.rcpt.address, 1, "gid", attr.why, &gid)) {
        *statusp = virtual_defer(&state);
        return 1;
    }
    usr_attr.uid = (uid_t)uid;
    usr_attr.gid = (gid_t)gid;
    // Points into path, which stays alive and unchanged until the delivery below has returned.
    usr_attr.mailbox = path.data();
    // The table value chooses the format: "example.com/joe/" is a maildir, "example.com/joe" a
    // mailbox file.
    if (path.back() == '/')
        *statusp = deliver_maildir(state, usr_attr);
    else
        *statusp = deliver_mailbox_file(state, usr_attr);
    return 1;
}

// Appends the message to a mailbox file under the recipient's ids. Apart from the -1 for a corrupt
// message, the result is whatever the sent, defer or bounce report returns.
int deliver_mailbox_file(LOCAL_STATE state, USER_ATTR usr_attr) {
    DELIVER_ATTR &attr = state.msg_attr;
    const char *path = usr_attr.mailbox;
    state.level++;

    // A verification request is answered before the file is opened, so it shows that the address
    // has a mailbox and ids, not that the file can be written.
    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return virtual_sent(&state, "2.0.0", "delivers to mailbox");
    attr.delivered = attr.rcpt.address;

    struct stat st;
    // Has to come before mbox_open: O_CREAT may create the file, and afterwards a new mailbox
    // could not be told from an old one.
    bool existed = lstat(path, &st) == 0;
    // From here to virtual_restore_ids the process acts as the recipient, so an early return in
    // between would leave the wrong ids in force.
    set_eugid(usr_attr.uid, usr_attr.gid);
    MBOX *mp = mbox_open(path, O_APPEND | O_WRONLY | O_CREAT, 0600, &st, (uid_t)-1, (gid_t)-1,
                         virtual_mbox_lock_mask, "4.2.0", attr.why);
    // Starts as a failure, so an open that fails or a destination that is refused is reported as
    // undelivered without setting it again.
    int copy_status = MAIL_COPY_FAIL_WRITE;
    if (mp != nullptr) {
        if (!S_ISREG(st.st_mode)) {
            vstream_fclose(mp->fp);
            msg_warn("recipient %s: destination %s is not a regular file", attr.rcpt.address, path);
            // Status 5.3.5 makes this failure bounce, while the ownership mismatch below uses
            // 4.2.0 and is deferred.
            dsb_simple(attr.why, "5.3.5", "mail system configuration error");
        } else if (var_strict_mbox_owner && st.st_uid != usr_attr.uid) {
            vstream_fclose(mp->fp);
            dsb_simple(attr.why, "4.2.0", "destination %s is not owned by recipient", path);
            msg_warn("specify \"%s = no\" to ignore mailbox ownership mismatch",
                     "strict_mailbox_ownership");
        } else {
            // The recipients of a request share one open queue file, and an earlier copy may have
            // moved its position.
            if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
                msg_fatal("seek message file %s: %m", VSTREAM_PATH(attr.fp));
            int flags = MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT |
                        MAIL_COPY_ADD_DELIVERED | MAIL_COPY_ESCAPE_FROM | MAIL_COPY_END_BLANK |
                        MAIL_COPY_TO_FILE;
            copy_status = mail_copy(attr.sender, attr.rcpt.orig_addr, attr.delivered, attr.fp,
                                    mp->fp, flags, "\n", attr.why);
        }
        mbox_release(mp);
        // A new mailbox must survive a crash once delivery is reported.
        if (copy_status == 0 && !existed && fsync_parent_dir(path) < 0) {
            dsb_simple(attr.why, "4.3.0", "sync mailbox directory of %s: %m", path);
            copy_status = MAIL_COPY_FAIL_WRITE;
        }
    }
    virtual_restore_ids();

    // copy_status is a bit mask. A corrupt message is tested first and returns -1 without a sent,
    // defer or bounce report for this recipient.
    if (copy_status & MAIL_COPY_FAIL_CORRUPT)
        return -1;
    if (copy_status != 0) {
        // The old reason is copied out because the next call overwrites the buffer that holds it.
        std::string reason = vstring_str(attr.why->reason);
        vstring_sprintf(attr.why->reason, "delivery failed to mailbox %s: %s", path,
                        reason.c_str());
        return virtual_report_failure(&state);
    }
    return virtual_sent(&state, "2.0.0", "delivered to mailbox");
}
