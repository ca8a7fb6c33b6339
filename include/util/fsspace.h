// fsspace.h - free space of the file system that holds a path.
#pragma once

struct fsspace {
    unsigned long block_size; // the file system's fragment size
    unsigned long block_free; // blocks available to unprivileged users
};

// Fills sp for the file system of path; failure is fatal.
void fsspace(const char *path, struct fsspace *sp);
