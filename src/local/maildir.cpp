// maildir.cpp - delivery to a maildir: a unique file in tmp/, linked into
// new/ under a name made unique by device and inode.
#include "fsync_dir.h"
#include "local.h"
#include "mail_copy.h"
#include "mail_params.h"
#include "make_dirs.h"
#include "mbox_open.h"
#include "msg.h"
#include "sane_link.h"
#include "scoped.h"
#include "set_eugid.h"
#include "vstream.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A directory that cannot be made reports why (EACCES, say), not the
// ENOENT of the retry: the warning about maildir rights depends on it.
int create_tmpfile(const std::string &tmpfile, const std::string &tmpdir) {
    int fd = open(tmpfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (make_dirs(tmpdir.c_str(), 0700) < 0)
            return -1;
        fd = open(tmpfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    return fd;
}

int link_newfile(const std::string &tmpfile, const std::string &newfile, const std::string &path) {
    if (sane_link(tmpfile.c_str(), newfile.c_str()) < 0) {
        if (errno != ENOENT)
            return -1;
        if (make_dirs((path + "cur/").c_str(), 0700) < 0 ||
            make_dirs((path + "new/").c_str(), 0700) < 0)
            return -1;
        if (sane_link(tmpfile.c_str(), newfile.c_str()) < 0)
            return -1;
    }
    // The new name must survive a crash once delivery is reported.
    return fsync_dir((path + "new/").c_str());
}

} // namespace

int deliver_maildir(LOCAL_STATE state, USER_ATTR usr_attr, const char *path) {
    DELIVER_ATTR &attr = state.msg_attr;
    state.level++;

    if (state.request->flags & (DELIVER_FLAG_MTA_VERIFY | DELIVER_FLAG_USER_VERIFY))
        return local_sent(&state, "2.0.0", "delivers to maildir");
    if (!var_frozen_delivered)
        attr.delivered = attr.rcpt.address;

    struct timeval now;
    gettimeofday(&now, nullptr);
    std::string dir(path);
    std::string tmpdir = dir + "tmp/";
    std::string tmpfile = tmpdir + std::to_string((unsigned long)now.tv_sec) + ".P" +
                          std::to_string(getpid()) + "." + var_myhostname;
    std::string newfile;

    uid_t uid = usr_attr.uid;
    gid_t gid = usr_attr.gid;
    set_eugid(uid, gid);
    int copy_status = MAIL_COPY_FAIL_WRITE;
    int saved_errno = 0;
    int fd = create_tmpfile(tmpfile, tmpdir);
    if (fd < 0) {
        saved_errno = errno;
        dsb_simple(attr.why, mbox_dsn(errno, "5.2.0"), "create maildir file %s: %m",
                   tmpfile.c_str());
    } else {
        struct stat st;
        if (fstat(fd, &st) < 0)
            msg_fatal("fstat %s: %m", tmpfile.c_str());
        vstring_ptr name(vstring_alloc(100));
        vstring_sprintf(name.get(), "%snew/%lu.V%lxI%lxM%lu.%s", path, (unsigned long)now.tv_sec,
                        (unsigned long)st.st_dev, (unsigned long)st.st_ino,
                        (unsigned long)now.tv_usec, var_myhostname);
        newfile = vstring_str(name.get());
        VSTREAM *dst = vstream_fdopen(fd, O_WRONLY);
        if (vstream_fseek(attr.fp, attr.offset, SEEK_SET) < 0)
            msg_fatal("seek message file %s: %m", VSTREAM_PATH(attr.fp));
        int flags = MAIL_COPY_TO_FILE | MAIL_COPY_ADD_RETURN_PATH | MAIL_COPY_ADD_ORIG_RCPT;
        if (local_deliver_hdr_mask & DELIVER_HDR_FILE)
            flags |= MAIL_COPY_ADD_DELIVERED;
        copy_status = mail_copy(attr.sender, attr.rcpt.orig_addr, attr.delivered, attr.fp, dst,
                                flags, "\n", attr.why);
        saved_errno = errno;
        if (copy_status == 0 && link_newfile(tmpfile, newfile, dir) < 0) {
            saved_errno = errno;
            dsb_simple(attr.why, mbox_dsn(errno, "5.2.0"), "create maildir file %s: %m",
                       newfile.c_str());
            copy_status = MAIL_COPY_FAIL_WRITE;
        }
        if (unlink(tmpfile.c_str()) < 0)
            msg_warn("remove %s: %m", tmpfile.c_str());
    }
    local_restore_ids();

    if (copy_status & MAIL_COPY_FAIL_CORRUPT)
        return -1;
    if (copy_status != 0) {
        if (saved_errno == EACCES) {
            msg_warn("maildir access problem for UID/GID=%lu/%lu: %s", (unsigned long)uid,
                     (unsigned long)gid, vstring_str(attr.why->reason));
            msg_warn("perhaps you need to create the maildirs in advance");
        }
        std::string reason = vstring_str(attr.why->reason);
        vstring_sprintf(attr.why->reason, "maildir delivery failed: %s", reason.c_str());
        if (vstring_str(attr.why->status)[0] == '4')
            return local_defer(&state);
        return local_bounce(&state);
    }
    return local_sent(&state, "2.0.0", "delivered to maildir");
}
