// dict_unix.cpp - the "unix" table type: the password and group
// databases, read-only.
#include "dict_unix.h"

#include "dict_private.h"
#include "msg.h"
#include "vstring.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>

namespace {

// Whether the database has answered once in this process: the first miss
// before that tests whether it can be read at all.
bool passwd_sanity_checked;
bool group_sanity_checked;

// Values are shared by all tables of one kind in the process.
VSTRING *passwd_buf;
VSTRING *group_buf;

bool passwd_has_root() {
    return getpwuid(0) != nullptr;
}

bool group_has_root() {
    return getgrgid(0) != nullptr;
}

// A miss before the database has answered once: when the super-user is
// not found either, the database cannot be read, and the miss is an error.
void check_database_once(DICT *dict, bool &checked, bool (*has_root)(), const char *database) {
    if (checked)
        return;
    checked = true;
    errno = 0;
    if (!has_root()) {
        msg_warn("cannot access UNIX %s database: %m", database);
        dict->error = DICT_ERR_RETRY;
    }
}

const char *dict_unix_getpwnam(DICT *dict, const char *key) {
    dict->error = DICT_ERR_NONE;
    key = dict_fixed_key(dict, key);
    struct passwd *pwd = getpwnam(key);
    if (pwd == nullptr) {
        check_database_once(dict, passwd_sanity_checked, passwd_has_root, "password");
        return nullptr;
    }
    passwd_sanity_checked = true;
    if (passwd_buf == nullptr)
        passwd_buf = vstring_alloc(10);
    vstring_sprintf(passwd_buf, "%s:%s:%ld:%ld:%s:%s:%s", pwd->pw_name, pwd->pw_passwd,
                    static_cast<long>(pwd->pw_uid), static_cast<long>(pwd->pw_gid), pwd->pw_gecos,
                    pwd->pw_dir, pwd->pw_shell);
    return vstring_str(passwd_buf);
}

const char *dict_unix_getgrnam(DICT *dict, const char *key) {
    dict->error = DICT_ERR_NONE;
    key = dict_fixed_key(dict, key);
    struct group *grp = getgrnam(key);
    if (grp == nullptr) {
        check_database_once(dict, group_sanity_checked, group_has_root, "group");
        return nullptr;
    }
    group_sanity_checked = true;
    if (group_buf == nullptr)
        group_buf = vstring_alloc(10);
    vstring_sprintf(group_buf, "%s:%s:%ld:", grp->gr_name, grp->gr_passwd,
                    static_cast<long>(grp->gr_gid));
    for (char **member = grp->gr_mem; *member; member++) {
        if (member != grp->gr_mem)
            VSTRING_ADDCH(group_buf, ',');
        vstring_strcat(group_buf, *member);
    }
    VSTRING_TERMINATE(group_buf);
    return vstring_str(group_buf);
}

void dict_unix_close(DICT *dict) {
    dict_free(dict);
}

struct unix_map {
    const char *name;
    DICT_LOOKUP_FN lookup;
};

constexpr unix_map unix_maps[] = {
    {.name = "passwd.byname", .lookup = dict_unix_getpwnam},
    {.name = "group.byname", .lookup = dict_unix_getgrnam},
};

} // namespace

DICT *dict_unix_open(const char *map, int open_flags, int dict_flags) {
    if ((open_flags & O_ACCMODE) != O_RDONLY)
        return dict_surrogate(DICT_TYPE_UNIX, map, open_flags, dict_flags,
                              "%s:%s map requires O_RDONLY access mode", DICT_TYPE_UNIX, map);
    const unix_map *found = nullptr;
    for (const unix_map &um : unix_maps)
        if (strcmp(map, um.name) == 0)
            found = &um;
    if (found == nullptr)
        return dict_surrogate(DICT_TYPE_UNIX, map, open_flags, dict_flags, "unknown table: %s:%s",
                              DICT_TYPE_UNIX, map);

    DICT *dict = dict_alloc(DICT_TYPE_UNIX, map, sizeof(DICT));
    dict->lookup = found->lookup;
    dict->close = dict_unix_close;
    return dict_system_open_done(dict, dict_flags);
}
