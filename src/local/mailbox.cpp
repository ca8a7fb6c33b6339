// mailbox.cpp - delivery to a mailbox file, with the rights the spool
// directory calls for, and the new-mail notice.
#include "fsync_dir.h"
#include "local.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "mbox_open.h"
#include "msg.h"
#include "scoped.h"
#include "set_eugid.h"
#include "vstream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends a message to a mailbox file while switching between two sets of rights: those needed to
// create and lock the file, and those of the recipient, used for the writing. deliver_mailbox_file
// picks the path, spool_rights derives the first set from the mode of the spool directory, and
// copy_to_mailbox opens, checks, copies and releases under them. The reason for a failure travels
// in attr.why, from which the caller chooses between defer and bounce. When chown is set, the
// mailbox is opened by root and has to be given to the recipient.
struct creds {
    uid_t uid;
    gid_t gid;
    bool chown;
};

// Rights for creating and locking the mailbox in the spool directory.
creds spool_rights(const char *spool_dir, const USER_ATTR &usr) {
    struct stat st;
    // A mailbox under the home directory has no spool directory and uses the recipient's own ids,
    // as does a world-writable spool such as mode 1777. With mode 0775 the next test adds the
    // directory's group instead.
    if (spool_dir == nullptr || stat(spool_dir, &st) < 0 || (st.st_mode & S_IWOTH))
        return {usr.uid, usr.gid, false};
    if (st.st_mode & S_IWGRP)
        return {usr.uid, st.st_gid, false};
    // Nobody but the owner can write here, as with mode 0755, so root creates the file; a
    // recipient who is root needs no change of owner.
    return {0, 0, usr.uid != 0};
}

int copy_to_mailbox(LOCAL_STATE &state, const USER_ATTR &usr, const std::string &path,
                    const creds &cr, off_t *end) {
    DELIVER_ATTR &attr = state.msg_attr;
    struct stat st;
    // Noted before the open, because O_CREAT makes the file exist and the answer decides later
    // whether the directory needs a sync.
    bool existed = lstat(path.c_str(), &st) == 0;
    set_eugid(cr.uid, cr.gid);
    MBOX *mp = mbox_open(path.c_str(), O_APPEND | O_WRONLY | O_CREAT, 0600, &st,
                         cr.chown ? usr.uid : (uid_t)-1, cr.chown ? usr.gid : (gid_t)-1,
                         local_mbox_lock_mask, "5.2.0", attr.why);
    // Starts as a failure, so that a failed open or a refused destination returns nonzero with its
    // reason already in attr.why.
    int mail_copy_status = MAIL_COPY_FAIL_WRITE;
    if (mp != nullptr) {
        if (cr.uid != usr.uid || cr.gid != usr.gid)
            set_eugid(usr.uid, usr.gid);
        // Checked on the result of the open, not on the earlier lstat, so the test is about the
        // file that was really opened.
        if (!S_ISREG(st.st_mode)) {
            vstream_fclose(mp->fp);
            dsb_simple(attr.why, "5.2.0", "destination %s is not a regular file", path.c_str());
        } else if (var_strict_mbox_owner && st.st_uid != usr.uid) {
            vstream_fclose(mp->fp);
            dsb_simple(attr.why, "4.2.0", "destination %s is not owned by recipient", path.c_str());
            msg_warn("specify \"%s = no\" to ignore mailbox ownership mismatch",
                     "strict_mailbox_ownership");
        } else {
            *end = vstream_fseek(mp->fp, 0, SEEK_END);
            if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
                msg_fatal("seek message file %s: %m", VSTREAM_PATH(attr.fp));
            int flags = MAIL_COPY_FROM_LINE | MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT |
                        MAIL_COPY_ESCAPE_FROM | MAIL_COPY_END_BLANK | MAIL_COPY_TO_FILE;
            if (local_deliver_hdr_mask & DELIVER_HDR_FILE)
                flags |= MAIL_COPY_ADD_DELIVERED;
            mail_copy_status = mail_copy(attr.sender, attr.rcpt.orig_addr, attr.delivered, attr.fp,
                                         mp->fp, flags, "\n", attr.why);
        }
        // Releasing the locks can mean removing a lock file beside the mailbox, which takes the
        // rights that created it, not the recipient's.
        set_eugid(cr.uid, cr.gid);
        mbox_release(mp);
        // A new mailbox must survive a crash once delivery is reported.
        if (mail_copy_status == 0 && !existed && fsync_parent_dir(path.c_str()) < 0) {
            dsb_simple(attr.why, "4.3.0", "sync mailbox directory of %s: %m", path.c_str());
            mail_copy_status = MAIL_COPY_FAIL_WRITE;
        }
    }
    local_restore_ids();
    return mail_copy_status;
}

} // namespace

int deliver_mailbox_file(LOCAL_STATE state, USER_ATTR usr_attr) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "delivers to mailbox");
    if (!var_frozen_delivered)
        attr.delivered = attr.rcpt.address;

    std::string path;
    const char *spool_dir = nullptr;
    if (*var_home_mailbox) {
        path = std::string(usr_attr.home) + "/" + var_home_mailbox;
    } else {
        spool_dir = var_mail_spool_dir;
        path = std::string(var_mail_spool_dir) + "/" + attr.user;
    }
    creds cr = spool_rights(spool_dir, usr_attr);
    off_t end = 0;
    int copy_status = copy_to_mailbox(state, usr_attr, path, cr, &end);

    // Returns without a defer or bounce record; a corrupt message is left for the caller to deal
    // with.
    if (copy_status & MAIL_COPY_FAIL_CORRUPT)
        return -1;
    if (copy_status != 0) {
        // The old reason is copied first, since the sprintf below writes into the very buffer it
        // would be reading.
        std::string reason = vstring_str(attr.why->reason);
        vstring_sprintf(attr.why->reason, "cannot update mailbox %s for user %s. %s", path.c_str(),
                        usr_attr.logname, reason.c_str());
        if (vstring_str(attr.why->status)[0] == '4')
            return local_defer(&state);
        return local_bounce(&state);
    }
    int status = local_sent(&state, "2.0.0", "delivered to mailbox");
    if (var_biff) {
        vstring_ptr notice(vstring_alloc(100));
        // The notice is the user name and the offset at which the new message starts: a mailbox of
        // 4096 bytes gives name@4096. The length sent counts the terminating null.
        vstring_sprintf(notice.get(), "%s@%ld", usr_attr.logname, (long)end);
        biff_notify(vstring_str(notice.get()), VSTRING_LEN(notice.get()) + 1);
    }
    return status;
}
