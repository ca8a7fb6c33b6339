// bounce_append_private.h - test seam of the log append; not for programs.
#pragma once

// Synchronises the directory of the file at path: 0, or -1 and errno.
typedef int (*BOUNCE_APPEND_DIR_SYNC_FN)(const char *path);

// Replaces the directory sync that follows the first record of a log
// (fsync_parent_dir() by default); returns the previous one.
BOUNCE_APPEND_DIR_SYNC_FN bounce_append_dir_sync_fn(BOUNCE_APPEND_DIR_SYNC_FN fn);
