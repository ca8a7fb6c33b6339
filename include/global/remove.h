// remove.h - remove a file, or keep it aside when dont_remove is set.
#pragma once

// Removes path; with dont_remove set, moves it instead to "saved/" and
// its last path component, adding "+" until the name is free. The move
// never replaces a file. Returns 0, or -1 with errno.
int REMOVE(const char *path);
