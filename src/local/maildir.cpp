// maildir.cpp - delivery to a maildir: a unique file in tmp/, linked into
// new/ under a name made unique by device and inode.
#include "local.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "maildir_copy.h"
#include "msg.h"
#include "set_eugid.h"
#include "vstream.h"

#include <cerrno>
#include <string>

// Delivers one message to a maildir under the recipient's ids and reports the result. The message
// file is first moved back to the start of the content, the copy runs between set_eugid and
// local_restore_ids, and the reports are made after the ids are restored. A probe request is
// answered early, before anything is written. Failures are deferred or bounced by the first digit
// of the status, except corruption, which returns -1 without a report.
int deliver_maildir(LOCAL_STATE state, USER_ATTR usr_attr, const char *path) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "delivers to maildir");
    if (!var_frozen_delivered)
        attr.delivered = attr.rcpt.address;

    if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
        msg_fatal("seek message file %s: %m", VSTREAM_PATH(attr.fp));
    int flags = MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT;
    if (local_deliver_hdr_mask & DELIVER_HDR_FILE)
        flags |= MAIL_COPY_ADD_DELIVERED;
    uid_t uid = usr_attr.uid;
    gid_t gid = usr_attr.gid;
    set_eugid(uid, gid);
    // Keeps the error of the copy itself, because restoring the ids may change errno before the
    // EACCES test.
    int saved_errno = 0;
    int copy_status = maildir_copy(path, var_myhostname, attr.fp, attr.sender, attr.rcpt.orig_addr,
                                   attr.delivered, flags, "5.2.0", attr.why, &saved_errno);
    local_restore_ids();

    if (copy_status & MAIL_COPY_FAIL_CORRUPT)
        return -1;
    if (copy_status != 0) {
        if (saved_errno == EACCES) {
            msg_warn("maildir access problem for UID/GID=%lu/%lu: %s", (unsigned long)uid,
                     (unsigned long)gid, vstring_str(attr.why->reason));
            msg_warn("perhaps you need to create the maildirs in advance");
        }
        // Copied out because the sprintf below overwrites the buffer that holds it.
        std::string reason = vstring_str(attr.why->reason);
        vstring_sprintf(attr.why->reason, "maildir delivery failed: %s", reason.c_str());
        if (vstring_str(attr.why->status)[0] == '4')
            return local_defer(&state);
        return local_bounce(&state);
    }
    return local_sent(&state, "2.0.0", "delivered to maildir");
}
