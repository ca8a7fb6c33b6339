// scan_dir.cpp - walk directory trees with a stack of open levels.
#include "scan_dir.h"

#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"

#include <cstring>
#include <dirent.h>

// One open level.
struct SCAN_INFO {
    char *path;        // the level's path name (owned)
    DIR *dir;          // the open directory
    SCAN_INFO *parent; // the enclosing level, or null
};

struct SCAN_DIR {
    SCAN_INFO *current; // innermost open level, or null
};

// current must be null before the push, which reads it to decide whether path stands alone or
// below another level.
SCAN_DIR *scan_dir_open(const char *path) {
    SCAN_DIR *scan = (SCAN_DIR *)mymalloc(sizeof(*scan));
    scan->current = nullptr;
    scan_dir_push(scan, path);
    return scan;
}

// Opens name below the current level and makes it the innermost: "b" under "/a" becomes "/a/b".
// The first level's name is used as given. A directory that can't be opened is fatal.
void scan_dir_push(SCAN_DIR *scan, const char *name) {
    static const char myname[] = "scan_dir_push";
    SCAN_INFO *info = (SCAN_INFO *)mymalloc(sizeof(*info));

    info->path = scan->current ? concatenate(scan->current->path, "/", name, (char *)nullptr)
                               : mystrdup(name);
    if ((info->dir = opendir(info->path)) == nullptr)
        msg_fatal("%s: open directory %s: %m", myname, info->path);
    if (msg_verbose > 1)
        msg_info("%s: open %s", myname, info->path);
    info->parent = scan->current;
    scan->current = info;
}

// Closes the innermost level. Null means that no level remains, not that scan was freed;
// scan_dir_close() is still needed.
SCAN_DIR *scan_dir_pop(SCAN_DIR *scan) {
    static const char myname[] = "scan_dir_pop";
    SCAN_INFO *info = scan->current;

    if (info == nullptr)
        return nullptr;
    if (closedir(info->dir) != 0)
        msg_fatal("%s: close directory %s: %m", myname, info->path);
    if (msg_verbose > 1)
        msg_info("%s: close %s", myname, info->path);
    scan->current = info->parent;
    myfree(info->path);
    myfree(info);
    return scan->current ? scan : nullptr;
}

// Returns the next name in the innermost level, without "." and "..", or null at its end. The name
// lies in readdir() storage, so copy it before the next call or a pop.
char *scan_dir_next(SCAN_DIR *scan) {
    static const char myname[] = "scan_dir_next";
    SCAN_INFO *info = scan->current;

    if (info == nullptr)
        return nullptr;
    while (struct dirent *dp = readdir(info->dir)) {
        if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0) {
            if (msg_verbose > 1)
                msg_info("%s: skip %s", myname, dp->d_name);
            continue;
        }
        if (msg_verbose > 1)
            msg_info("%s: found %s", myname, dp->d_name);
        return dp->d_name;
    }
    return nullptr;
}

// The string belongs to the level and is freed when that level is popped.
char *scan_dir_path(SCAN_DIR *scan) {
    return scan->current ? scan->current->path : nullptr;
}

// Closes the levels still open, innermost first, then frees the handle. The null result lets a
// caller clear its pointer in the same statement.
SCAN_DIR *scan_dir_close(SCAN_DIR *scan) {
    while (scan->current)
        scan_dir_pop(scan);
    myfree(scan);
    return nullptr;
}
