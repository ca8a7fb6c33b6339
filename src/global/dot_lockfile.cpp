// dot_lockfile.cpp - mailbox lock files.
#include "dot_lockfile.h"

#include "deliver_flock.h"
#include "mail_params.h"
#include "msg.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string lock_name(const char *path) {
    return std::string(path) + ".lock";
}

// Removes a lock file left behind by a process that died holding it.
// Returns false when the removal failed for another reason than that the
// file is gone already.
bool break_stale_lock(const std::string &name) {
    struct stat st;

    if (stat(name.c_str(), &st) < 0 || st.st_ctime >= time(nullptr) - var_flock_stale)
        return true;
    return unlink(name.c_str()) == 0 || errno == ENOENT;
}

} // namespace

int dot_lockfile(const char *path, VSTRING *why) {
    std::string name = lock_name(path);

    for (int attempt = 1;; attempt++) {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0);
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        if (errno != EEXIST || attempt >= var_flock_tries)
            break;
        if (!break_stale_lock(name)) {
            // The lock file is still there: report a held lock (a delay),
            // not the removal's error, which would bounce the mail.
            msg_warn("cannot remove stale lock file %s: %m", name.c_str());
            errno = EEXIST;
            break;
        }
        deliver_lock_pause();
    }
    int saved_errno = errno;
    if (why != nullptr)
        vstring_sprintf(why, "unable to create lock file %s: %s", name.c_str(),
                        strerror(saved_errno));
    errno = saved_errno;
    return -1;
}

void dot_unlockfile(const char *path) {
    int saved_errno = errno;

    (void)unlink(lock_name(path).c_str());
    errno = saved_errno;
}
