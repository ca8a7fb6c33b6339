// warn_stat.cpp - the file inspection entry points.
#include "warn_stat.h"

int warn_stat(const char *path, struct stat *st) {
    return stat(path, st);
}

int warn_lstat(const char *path, struct stat *st) {
    return lstat(path, st);
}

int warn_fstat(int fd, struct stat *st) {
    return fstat(fd, st);
}
