// chroot_uid.cpp - optionally change the root directory and become a user.
#include "chroot_uid.h"

#include "msg.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

void chroot_uid(const char *root_dir, const char *user_name) {
    uid_t uid = 0;

    // Look the user up before the root changes: the password and group
    // databases may not exist inside the new root.
    if (user_name != nullptr) {
        struct passwd *pwd = getpwnam(user_name);
        if (pwd == nullptr)
            msg_fatal("unknown user: %s", user_name);
        uid = pwd->pw_uid;
        gid_t gid = pwd->pw_gid;
        if (setgid(gid) < 0)
            msg_fatal("setgid(%ld): %m", (long)gid);
        if (initgroups(user_name, gid) < 0)
            msg_fatal("initgroups: %m");
    }
    if (root_dir != nullptr) {
        if (chroot(root_dir) < 0)
            msg_fatal("chroot(%s): %m", root_dir);
        if (chdir("/") < 0)
            msg_fatal("chdir(/): %m");
    }
    // The user id changes last: chroot() needs the super-user.
    if (user_name != nullptr && setuid(uid) < 0)
        msg_fatal("setuid(%ld): %m", (long)uid);
    if (msg_verbose > 1)
        msg_info("chroot %s user %s", root_dir ? root_dir : "(none)",
                 user_name ? user_name : "(none)");
}
