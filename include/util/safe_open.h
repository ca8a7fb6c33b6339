// safe_open.h - open or create a file in a directory that others can write.
//
// Refuses to be tricked by symbolic links, hard links, directories and
// files swapped between two system calls; creates new files only
// exclusively, so a planted name is never followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct VSTREAM;
struct VSTRING;

// flags are the platform's open flags: without O_CREAT an existing file
// is opened; with O_CREAT|O_EXCL a new file is created; with O_CREAT only
// an existing file is opened, else a new one created. O_EXCL without
// O_CREAT is a panic. mode is the permissions of a new file; st (or null)
// receives the file status (of a new file, before any ownership change);
// user and group (both -1 for unchanged) become the owner of a new file.
// Symbolic links are followed only when they and their parent directory
// belong to the super-user and the directory is writable neither by group
// nor by others. O_TRUNC empties an existing regular file only after it
// has passed these checks.
// Returns a stream the caller closes, or null with errno set and the
// reason in why.
VSTREAM *safe_open(const char *path, int flags, mode_t mode, struct stat *st, uid_t user,
                   gid_t group, VSTRING *why);
