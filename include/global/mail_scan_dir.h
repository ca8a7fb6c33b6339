// mail_scan_dir.h - walk one queue, hash subdirectories included.
#pragma once

struct SCAN_DIR;

// The next queue file name of a scan opened on a queue directory
// (scan_dir_open()), descending into the one-character hash
// subdirectories and climbing out of them; null once the queue's own
// directory is done. The name stays valid until the next call.
char *mail_scan_dir_next(SCAN_DIR *scan);
