// make_dirs.h - create a directory path with all missing parents.
#pragma once

// Creates each missing component of path with perms (the umask applies)
// and gives new directories the process's effective group. Tolerates
// other processes creating the same components concurrently, and
// repeated or trailing slashes. Returns 0 when every component exists as
// a directory, else -1 with errno set (ENOTDIR for a non-directory).
int make_dirs(const char *path, int perms);
