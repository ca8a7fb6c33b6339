// maildir_copy.cpp - one message into a maildir.
#include "maildir_copy.h"

#include "fsync_dir.h"
#include "mail_copy.h"
#include "make_dirs.h"
#include "mbox_open.h"
#include "msg.h"
#include "sane_link.h"
#include "scoped.h"
#include "vstream.h"
#include "vstring.h"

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
    // O_EXCL makes an existing file of this name an error instead of a file to overwrite. Only
    // ENOENT leads to the second try; an error such as EEXIST or EACCES goes back to the caller in
    // errno.
    int fd = open(tmpfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == ENOENT) {
        if (make_dirs(tmpdir.c_str(), 0700) < 0)
            return -1;
        fd = open(tmpfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    return fd;
}

// Links first and makes directories only when that fails with ENOENT, so an existing maildir costs
// no extra calls. A negative result leaves the cause in errno, which maildir_copy() turns into a
// status.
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

// The path must end in a slash, because "tmp/" and "new/" are appended as they are. Returns 0 or a
// MAIL_COPY_ failure status; *errp gets the matching errno, or 0 on success.
int maildir_copy(const char *path, const char *host, VSTREAM *src, const char *sender,
                 const char *orig_rcpt, const char *delivered, int flags, const char *def_dsn,
                 DSN_BUF *why, int *errp) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::string dir(path);
    std::string tmpdir = dir + "tmp/";
    std::string tmpfile = tmpdir + std::to_string((unsigned long)now.tv_sec) + ".P" +
                          std::to_string(getpid()) + "." + host;

    int fd = create_tmpfile(tmpfile, tmpdir);
    if (fd < 0) {
        *errp = errno;
        dsb_simple(why, mbox_dsn(errno, def_dsn), "create maildir file %s: %m", tmpfile.c_str());
        return MAIL_COPY_FAIL_WRITE;
    }
    struct stat st;
    if (fstat(fd, &st) < 0)
        msg_fatal("fstat %s: %m", tmpfile.c_str());
    // The final name needs the device and inode, known only once the temporary file exists. No
    // other file on that device can have this inode while the message is there.
    vstring_ptr name(vstring_alloc(100));
    vstring_sprintf(name.get(), "%snew/%lu.V%lxI%lxM%lu.%s", path, (unsigned long)now.tv_sec,
                    (unsigned long)st.st_dev, (unsigned long)st.st_ino, (unsigned long)now.tv_usec,
                    host);
    std::string newfile = vstring_str(name.get());
    VSTREAM *dst = vstream_fdopen(fd, O_WRONLY);
    int copy_status =
        mail_copy(sender, orig_rcpt, delivered, src, dst, flags | MAIL_COPY_TO_FILE, "\n", why);
    *errp = copy_status ? errno : 0;
    // The link comes after a complete copy, so a reader of new/ does not see half a message.
    if (copy_status == 0 && link_newfile(tmpfile, newfile, dir) < 0) {
        *errp = errno;
        dsb_simple(why, mbox_dsn(errno, def_dsn), "create maildir file %s: %m", newfile.c_str());
        copy_status = MAIL_COPY_FAIL_WRITE;
    }
    // Runs after success and failure alike. After a link, the message lives on under its new/
    // name, so a failed removal only warns.
    if (unlink(tmpfile.c_str()) < 0)
        msg_warn("remove %s: %m", tmpfile.c_str());
    return copy_status;
}
