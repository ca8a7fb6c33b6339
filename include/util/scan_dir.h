// scan_dir.h - walk directory trees with a stack of open levels.
//
// The caller descends with scan_dir_push() and climbs back with
// scan_dir_pop(); scan_dir_next() never leaves a level by itself.
// Unexpected failures to open or close a directory are fatal.
#pragma once

struct SCAN_DIR;

// A new walker with the directory at path as its only level; the caller
// releases it with scan_dir_close().
SCAN_DIR *scan_dir_open(const char *path);

// Opens the subdirectory name of the current level (name alone when no
// level is open) as the new current level; fatal when it cannot be opened.
void scan_dir_push(SCAN_DIR *scan, const char *name);

// Closes the current level. Returns scan, or null when no level remains.
SCAN_DIR *scan_dir_pop(SCAN_DIR *scan);

// The next entry of the current level, skipping "." and ".."; null at the
// end of the level. The name stays valid until the next read of the level.
char *scan_dir_next(SCAN_DIR *scan);

// The path name of the current level.
char *scan_dir_path(SCAN_DIR *scan);

// Closes every level and frees the walker; returns null.
SCAN_DIR *scan_dir_close(SCAN_DIR *scan);
