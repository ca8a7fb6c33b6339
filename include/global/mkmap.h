// mkmap.h - building a lookup table in bulk: open it for writing, hold
// the lock the type needs for the whole build, add entries, close.
//
// Three types can be built: "proxy" (through the tablewrite service),
// "dbm" and "fail". Signal delivery is held off from mkmap_open() to the
// end of mkmap_close(), so that an interrupted build still leaves a
// complete table. A duplicate key is a warning unless the caller changes
// the table's flags. Every failure to create, open, lock or update is
// fatal.
#pragma once

#include "dict.h"

struct MKMAP;

typedef void (*MKMAP_HOOK_FN)(MKMAP *mkmap);

struct MKMAP {
    DICT_OPEN_FN open;         // the table type's open function
    DICT *dict;                // the open table
    MKMAP_HOOK_FN after_open;  // or null
    MKMAP_HOOK_FN after_close; // or null
};

// A before-open function: prepares the build of the table at path (locks,
// files) and returns a new MKMAP with `open` and the hooks filled in.
typedef MKMAP *(*MKMAP_OPEN_FN)(const char *path);

struct MKMAP_OPEN_INFO {
    const char *type;
    MKMAP_OPEN_FN before_open;
};

// Opens the table type:path for a build. An unsupported type is fatal.
// The caller reaches the table through mkmap->dict and closes the build
// with mkmap_close().
MKMAP *mkmap_open(const char *type, const char *path, int open_flags, int dict_flags);

// Adds one entry; an update that fails with an error is fatal.
void mkmap_append(MKMAP *mkmap, const char *key, const char *value);

// Closes the table, releases the build lock, delivers the signals that
// arrived during the build and frees mkmap.
void mkmap_close(MKMAP *mkmap);

// The before-open functions of the three types.
MKMAP *mkmap_proxy_open(const char *path);
MKMAP *mkmap_dbm_open(const char *path);
MKMAP *mkmap_fail_open(const char *path);
