// warn_stat.h - the single entry point through which files are inspected.
//
// Each is exactly the platform's stat, lstat or fstat: same arguments,
// result and errno.
#pragma once

#include <sys/stat.h>

int warn_stat(const char *path, struct stat *st);
int warn_lstat(const char *path, struct stat *st);
int warn_fstat(int fd, struct stat *st);
