// fsync_dir.h - make directory entries durable.
//
// A new, renamed or removed name is on disk only once its directory is
// synchronised; the file's own fsync() does not cover it everywhere.
#pragma once

// Synchronises the directory dir: 0, or -1 with errno.
int fsync_dir(const char *dir);

// Synchronises the directory that holds path (its text up to the last
// "/", or "." when it has none): 0, or -1 with errno.
int fsync_parent_dir(const char *path);
